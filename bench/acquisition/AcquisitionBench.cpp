// The acquisition runner on an in-process station, against its goals:
//
//   kx-bench-acquisition timelapse FRAMES [PREVIEW_MS]
//       a time point a second: p99 and last of |start − slot|, no time point lost, and the memory
//       growth from frame 100 to the last; with PREVIEW_MS a live preview that takes that long over
//       each frame beside the run.
//   kx-bench-acquisition grid
//       5x5 tiles at 15 % overlap against the floor: the same moves and settles, with the devices'
//       settled reports as they come, plus one frame interval per tile, measured on the same
//       station; every tile's recorded position against the station's truth (error model off).
#include <KXAcquisitionKit/AcquisitionRunner.h>
#include <KXAcquisitionKit/ConnectedDevices.h>
#include <KXAcquisitionKit/PlanValidator.h>

#include <KXBase/RunLoop.h>
#include <KXBase/SerialQueue.h>
#include <KXBase/URL.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXCameraKit/StationCamera.h>
#include <KXDeviceKit/Connection.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/Station.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace KXAcquisitionKit;
using KXBase::RunLoop;
using KXDeviceKit::QD640;
using KXDeviceKit::QD640Axis;
using Event = AcquisitionEvent;
namespace fs = std::filesystem;

namespace {

// One frame size serves the station's options, the figures the plan runs on and the frame's byte
// count in timeLapse(), so change it only here.
constexpr int width = 640, height = 480;

[[noreturn]] void fail(const std::string &what)
{
	std::fprintf(stderr, "acquisition bench: %s\n", what.c_str());
	std::exit(1);
}

// The first two fields of statm are total and resident size in pages, so the second is multiplied
// by the page size: 1000 resident pages of 4096 bytes give 4,096,000. An unreadable file gives 0.
double residentBytes()
{
	std::ifstream statm("/proc/self/statm");
	double pages = 0, resident = 0;
	statm >> pages >> resident;
	return resident * double(::sysconf(_SC_PAGESIZE));
}

/// A preview that takes its time over every frame, on a queue of its own.
class SlowPreview : public KXCameraKit::CaptureVideoDataOutputSampleBufferDelegate
{
public:
	explicit SlowPreview(int milliseconds) : milliseconds_(milliseconds) {}
	void captureOutputDidOutput(KXCameraKit::CaptureVideoDataOutput &, const KXCameraKit::SampleBufferPtr &) override
	{
		std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds_));
		++frames;
	}
	// Atomic because the delegate counts on its queue while timeLapse() reads the total from the
	// main thread.
	std::atomic<int> frames{ 0 };
	std::shared_ptr<KXBase::SerialQueue> queue = std::make_shared<KXBase::SerialQueue>("preview");

private:
	int milliseconds_;
};

// Brings up everything a run needs, in order of dependence: station, serial connection, identified
// and active stage, camera session, devices, then the figures plans are checked against. A step
// that fails ends the process, so a Rig that exists is complete.
struct Rig {
	Rig()
	{
		KXSimulators::Station::Options options;
		options.width = width;
		options.height = height;
		// The same 20000 goes into the x and y drives of the figures below; change them together,
		// or plans are worked out for another stage than the one that moves.
		options.stageSpeed = 20000;
		station = std::make_unique<KXSimulators::Station>(options);
		connection = KXDeviceKit::Connection::make(KXSerial::SerialPort::make(station->stage().slavePath(), 0x10C4, 0xEA60));
		if (!connection->open())
			fail("the stage does not open");
		std::optional<KXDeviceKit::IdentificationInfo> info;
		// The answer comes through a callback while the run loop turns. After 20 seconds without
		// one, info stays empty and the stage null, so the single check below covers both no
		// answer and a stage that cannot be made.
		QD640::identify(connection, [&](KXDeviceKit::IdentificationInfo table) { info = std::move(table); });
		RunLoop::runUntil([&] { return info.has_value(); }, 20);
		stage = info ? QD640::make(connection, *info) : nullptr;
		if (!stage)
			fail("the stage is not identified");
		stage->registerDescriptors();
		// Three states: empty while no answer has come, false for a refusal, true for success. The
		// first two both fail below.
		std::optional<bool> active;
		stage->activate([&](bool success) { active = success; });
		RunLoop::runUntil([&] { return active.has_value(); }, 20);
		if (!active || !*active)
			fail("the stage does not activate");
		camera = KXCameraKit::addStationCamera(station->startFeed());
		auto input = KXCameraKit::CaptureDeviceInput::make(camera);
		session = KXCameraKit::CaptureSession::make();
		if (!input || !session->addInput(*input))
			fail("the station's camera does not open");
		session->startRunning();
		// Filled in before it is used twice: by the devices made next and by the drives of the
		// figures.
		calibration.zMicrometresPerStep = { { QD640Axis::lens, 1 }, { QD640Axis::sens, 0.1 } };
		devices = ConnectedDevices::make({ stage, nullptr, session, calibration, 0.01, 60 });
		// Read once, so that zoom, x and y in the figures describe the same moment.
		const auto truth = station->truth();
		figures.frameWidth = width;
		figures.frameHeight = height;
		figures.frameInterval = 1.0 / options.frameRate;
		figures.zoomPosition = truth.zoomPosition;
		figures.x = *calibration.drive(QD640Axis::x, 0, 50000, truth.xSteps, 20000, 0.02);
		figures.y = *calibration.drive(QD640Axis::y, 0, 50000, truth.ySteps, 20000, 0.02);
		// The process id keeps benches running at the same time out of each other's files.
		directory = fs::temp_directory_path() / ("kx-bench-acquisition-" + std::to_string(::getpid()));
		fs::create_directories(directory);
		// Frames flowing before the run starts, as in an application.
		RunLoop::runFor(1);
	}
	~Rig()
	{
		// The devices hold the session, so they are let go before it is stopped; the directory
		// goes last.
		devices.reset();
		session->stopRunning();
		fs::remove_all(directory);
	}

	/// Runs the plan; the events.
	std::vector<Event> run(const AcquisitionPlan &plan, const std::function<void(const Event &)> &also = {})
	{
		AcquisitionRunner::Options options;
		options.compression = KXMediaKit::DatasetCompression::none;
		AcquisitionRunner runner(plan, figures, devices, options);
		std::vector<Event> events;
		// Set before start(), so that the first events are not missed. The second callback sees
		// every event, saved ones too, whatever keepEvents says.
		runner.setEventHandler([&](const Event &event) {
			// The ended event is kept in any case because the failure message below reads the last
			// element.
			if (event.kind == Event::Kind::ended || (keepEvents && event.kind != Event::Kind::saved))
				events.push_back(event);
			if (also)
				also(event);
		});
		// The counter gives each run its own file: run0.ome.tif, run1.ome.tif and so on.
		const auto path = directory / ("run" + std::to_string(runs++) + ".ome.tif");
		auto started = runner.start([&](const KXMediaKit::DatasetLayout &layout)
						    -> KXBase::Result<KXMediaKit::DatasetWriter, std::string> {
			auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(path), layout);
			if (!writer)
				return KXBase::Failure(writer.error().message);
			return std::move(*writer);
		});
		if (!started)
			fail("the run does not start: " + started.error());
		// The limit of 1e6 seconds is about eleven and a half days, so in practice the wait lasts
		// until the runner has ended.
		RunLoop::runUntil([&] { return runner.state() == AcquisitionRunner::State::ended; }, 1e6);
		if (runner.endReason() != Event::EndReason::completed)
			fail("the run ended: " + events.back().message);
		fs::remove(path);
		return events;
	}

	// Declared first and so destroyed last: the connection, stage and session go before the
	// station they talk to.
	std::unique_ptr<KXSimulators::Station> station;
	KXDeviceKit::ConnectionPtr connection;
	KXDeviceKit::QD640Ptr stage;
	KXCameraKit::CaptureDevicePtr camera;
	KXCameraKit::CaptureSessionPtr session;
	StageCalibration calibration;
	std::shared_ptr<ConnectedDevices> devices;
	StationFigures figures;
	fs::path directory;
	int runs = 0;
	/// Whether run() keeps the events but saved ones (the last, ended, always).
	bool keepEvents = true;
};

// Nearest rank: 150 values at 0.99 give ceil(148.5) - 1 = 148, the second largest; 50 values give
// index 49, the largest. Needs at least one value and p above 0. Sorting a copy leaves the
// caller's order alone, which timeLapse() relies on when it then takes the last offset.
double percentile(std::vector<double> values, double p)
{
	std::sort(values.begin(), values.end());
	return values[std::min(values.size() - 1, std::size_t(std::ceil(p * double(values.size())) - 1))];
}

// The ratio is ours over peer, so 4 ms against 10 ms prints 0.4, and a peer of 0 prints 0. The
// goal is only printed, not checked. Flushing lets a reader on a pipe see each figure at once.
void line(const std::string &name, double ours, double peer, const char *unit, const char *goal, const std::string &note)
{
	std::printf("BENCH name=%s ours=%.4g peer=%.4g unit=%s ratio=%.4g goal=%s note=\"%s\"\n", name.c_str(), ours, peer,
		    unit, peer != 0 ? ours / peer : 0.0, goal, note.c_str());
	std::fflush(stdout);
}

int timeLapse(int frames, int previewMilliseconds)
{
	Rig rig;
	std::shared_ptr<SlowPreview> preview;
	std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> output;
	if (previewMilliseconds > 0) {
		preview = std::make_shared<SlowPreview>(previewMilliseconds);
		output = KXCameraKit::CaptureVideoDataOutput::make();
		output->setSampleBufferDelegate(preview, preview->queue);
		if (!rig.session->addOutput(output))
			fail("the preview's output is refused");
	}
	AcquisitionPlan plan;
	plan.time = AcquisitionPlan::TimePoints{ 1, frames, std::nullopt };
	double memoryAt100 = 0, memoryAtEnd = 0;
	std::int64_t saved = 0;
	// Only the figures are kept, so that the bench's own log does not count as the runner's growth.
	std::vector<double> offsets;
	// Reserved up front, so that the list does not reallocate between the two memory readings.
	offsets.reserve(std::size_t(frames));
	rig.keepEvents = false;
	rig.run(plan, [&](const Event &event) {
		// Early and late starts count alike: a start at 4.998 s for the slot at 5 s is 0.002,
		// printed as 2 ms.
		if (event.kind == Event::Kind::started)
			offsets.push_back(std::fabs(event.elapsed - *event.slot));
		if (event.kind != Event::Kind::saved)
			return;
		++saved;
		// The first reading waits until the run has settled: at point 100 of 1000, but at point 30
		// of 60, since short runs take the halfway point.
		if (saved == std::min<std::int64_t>(100, frames / 2))
			memoryAt100 = residentBytes();
		if (saved == frames)
			memoryAtEnd = residentBytes();
	});
	// Counted from saved events, so a point that was captured but never written is lost too.
	const auto lost = frames - saved;
	const std::string suffix = previewMilliseconds > 0 ? "-preview" + std::to_string(previewMilliseconds) + "ms" : "";
	const std::string what = std::to_string(frames) + " time points at 1 s, " + std::to_string(width) + "x" +
				 std::to_string(height) + " BGRA station frames, uncompressed" +
				 (previewMilliseconds > 0 ? ", a preview taking " + std::to_string(previewMilliseconds) +
								    " ms over each frame beside it (" +
								    std::to_string(preview->frames.load()) + " frames shown)"
							  : "");
	// 640 x 480 x 4 = 1,228,800 bytes; growth of 614,400 bytes is then reported as 0.5 frames.
	const double frameBytes = double(width) * height * 4;
	line("timelapse" + suffix + "-p99-slot-offset", percentile(offsets, 0.99) * 1000, 10, "ms", "<=1.0",
	     "p99 of the distance of start from slot over " + std::to_string(offsets.size()) + " time points; " + what);
	line("timelapse" + suffix + "-last-slot-offset", offsets.back() * 1000, 10, "ms", "<=1.0",
	     "the distance of start from slot of the last time point (no drift); " + what);
	line("timelapse" + suffix + "-points-lost", double(lost), 1, "points", "<1", "time points planned but not saved; " + what);
	const double growth = (memoryAtEnd - memoryAt100) / frameBytes;
	line("timelapse" + suffix + "-memory-growth", growth, 1, "frames", "<=1.0",
	     "resident memory from time point " + std::to_string(std::min(100, frames / 2)) + " to the last, in frames of " +
		     std::to_string(int(frameBytes)) + " bytes, the dataset's own growth included (its OME-XML holds some 330 "
						       "bytes a plane, not subtracted); " +
		     what);
	// Taken out while the preview and the session both still live; the Rig stops the session only
	// on return.
	if (output)
		rig.session->removeOutput(output);
	return 0;
}

int grid()
{
	Rig rig;
	AcquisitionPlan plan;
	AcquisitionPlan::Grid tiles;
	tiles.rows = tiles.columns = 5;
	tiles.overlapPercent = 15;
	plan.positions = tiles;
	// Turns the grid into stage positions. The floor below walks this same list, so both sides
	// cover the same tiles in the same order.
	const auto report = PlanValidator::validate(plan, rig.figures);
	if (!report.isValid())
		fail("the grid does not validate: " + report.problems.front().reason);
	const auto start = rig.devices->place();

	// The floor: the same moves, each waited for by the devices' reports, and a frame interval.
	const auto moveTo = [&](double x, double y) {
		// The callback writes to this local, so the function waits for it before returning. Only x
		// and y are given; the other axes are left empty.
		bool done = false;
		rig.devices->moveTo({ x, y, std::nullopt, std::nullopt, std::nullopt },
				    [&](KXBase::Result<AcquisitionDevices::Place, std::string> placed) {
					    if (!placed)
						    fail("a floor move failed: " + placed.error());
					    done = true;
				    });
		RunLoop::runUntil([&] { return done; }, 60);
	};
	std::vector<double> floors, ours, ratios;
	double worstError = 0;
	for (int round = 0; round < 3; ++round) {
		// Both the floor and the run set out from the same place, so the first move is equally
		// long for each. The way back is outside both timings.
		moveTo(start.x, start.y);
		auto begin = std::chrono::steady_clock::now();
		for (const auto &tile : report.positions) {
			moveTo(tile.x, tile.y);
			RunLoop::runFor(rig.figures.frameInterval);
		}
		floors.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
		moveTo(start.x, start.y);

		begin = std::chrono::steady_clock::now();
		const auto events = rig.run(plan, [&](const Event &event) {
			if (event.kind != Event::Kind::captured)
				return;
			// The stage stays at the tile until the next frame is asked for.
			const auto truth = rig.station->truth();
			// The larger of the two axis errors, not the straight distance: 0.6 in x and 0.8 in y
			// count as 0.8. It keeps the worst over all tiles and rounds.
			worstError = std::max({ worstError, std::fabs(*event.x - truth.x), std::fabs(*event.y - truth.y) });
		});
		// The runner's own elapsed time at its end, which leaves out deleting the file in run().
		double ended = 0;
		for (const auto &event : events)
			if (event.kind == Event::Kind::ended)
				ended = event.elapsed;
		(void)begin;
		ours.push_back(ended);
		// Each round is paired with its own floor, for the spread only. The printed ratio is the
		// median run over the median floor, so it need not equal one of these.
		ratios.push_back(ended / floors.back());
	}
	std::sort(ratios.begin(), ratios.end());
	const auto median = [](std::vector<double> values) {
		std::sort(values.begin(), values.end());
		return values[values.size() / 2];
	};
	char spread[64];
	std::snprintf(spread, sizeof spread, "%.3g..%.3g", ratios.front(), ratios.back());
	// Printed here and not through line(), which has no field for the spread.
	std::printf("BENCH name=grid-5x5-15pct ours=%.4g peer=%.4g unit=s ratio=%.4g goal=<=1.05 spread=%s note=\"%s\"\n",
		    median(ours), median(floors), median(ours) / median(floors), spread,
		    "25 tiles at 15 % overlap in snake order, from the start of the run to its end (the last plane saved), "
		    "against the floor measured on the same station just before: the same moves waited for by the stage's "
		    "settled reports plus one frame interval (1/30 s) per tile; 640x480 frames, uncompressed, median of 3");
	line("grid-5x5-position-error", worstError, 1, "steps", "<=1.0",
	     "the largest distance of recorded from true x or y of any tile over the runs, error model off, 1 µm steps");
	return 0;
}

} // namespace

// Exit status 0 means the figures were printed, whether or not they meet their goals; 1 comes from
// fail() and 2 from wrong usage. A PREVIEW_MS that is absent or not a number becomes 0, which
// means no preview.
int main(int argc, char **argv)
{
	const std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "timelapse" && argc > 2)
		return timeLapse(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 0);
	if (mode == "grid")
		return grid();
	std::fprintf(stderr, "usage: kx-bench-acquisition timelapse FRAMES [PREVIEW_MS] | grid\n");
	return 2;
}
