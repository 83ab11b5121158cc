// The runner on an in-process station: the stage controller over its pty, the camera through the
// camera library's station camera, the dataset read back with tifffile against the station's truth.
#include <KXAcquisitionKit/AcquisitionRunner.h>
#include <KXAcquisitionKit/ConnectedDevices.h>
#include <KXAcquisitionKit/PlanValidator.h>

#include <KXBase/RunLoop.h>
#include <KXBase/URL.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/StationCamera.h>
#include <KXDeviceKit/Connection.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/Station.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace KXAcquisitionKit;
using KXBase::RunLoop;
using KXDeviceKit::QD640;
using KXDeviceKit::QD640Axis;
using Event = AcquisitionEvent;
namespace fs = std::filesystem;

// Given both to the station and to the figures, which must agree: the planned field of view takes
// its aspect from these.
constexpr int width = 96, height = 64;

/// A station with its stage controller active and its camera streaming, and the runner's devices.
class StationRig
{
public:
	// Builds from the station outwards: the controller is identified and activated over its serial
	// line, then the camera is added to a running session, and the devices are made from both. The
	// figures come last because they start from where the station then is.
	StationRig()
	{
		KXSimulators::Station::Options options;
		options.width = width;
		options.height = height;
		// In steps per second, the same speed as the figures are given below, so that planned and
		// real travel times agree.
		options.stageSpeed = 20000;
		options.renderThreads = 1;
		station = std::make_unique<KXSimulators::Station>(options);
		station->camera().setSettings({ KXSimulators::StationCamera::referenceExposure, 1, false });

		connection = KXDeviceKit::Connection::make(KXSerial::SerialPort::make(station->stage().slavePath(), 0x10C4, 0xEA60));
		EXPECT_TRUE(connection->open());
		// The answer comes through a callback while the run loop turns. The optional tells "not
		// answered yet" from an answer, and the wait gives up after 20 seconds.
		std::optional<KXDeviceKit::IdentificationInfo> info;
		QD640::identify(connection, [&](KXDeviceKit::IdentificationInfo table) { info = std::move(table); });
		EXPECT_TRUE(RunLoop::runUntil([&] { return info.has_value(); }, 20));
		stage = QD640::make(connection, *info);
		stage->registerDescriptors();
		std::optional<bool> active;
		stage->activate([&](bool success) { active = success; });
		EXPECT_TRUE(RunLoop::runUntil([&] { return active.has_value(); }, 20));

		camera = KXCameraKit::addStationCamera(station->startFeed());
		auto input = KXCameraKit::CaptureDeviceInput::make(camera);
		session = KXCameraKit::CaptureSession::make();
		EXPECT_TRUE(session->addInput(*input));
		session->startRunning();

		// At 1 micrometre a step, x, y and lens have the same number in steps and in micrometres,
		// which the tests rely on. The sens drive differs: its 50000 steps are 5000 micrometres,
		// and 20000 steps a second are 2000 micrometres a second.
		calibration.xMicrometresPerStep = calibration.yMicrometresPerStep = 1;
		calibration.zMicrometresPerStep = { { QD640Axis::lens, 1 }, { QD640Axis::sens, 0.1 } };
		devices = ConnectedDevices::make({ stage, nullptr, session, calibration, 0.01, 20 });

		figures.model = KXDeviceKit::RZDevice::Model::RZ47;
		figures.lensType = KXDeviceKit::RZDevice::LensType::x4;
		figures.zoomPosition = station->truth().zoomPosition;
		figures.frameWidth = width;
		figures.frameHeight = height;
		figures.frameInterval = 1.0 / 30;
		// One snapshot, so that the four drives start from the same moment.
		const auto truth = station->truth();
		// The optional can be dereferenced because x, y, lens and sens were all calibrated above.
		figures.x = *calibration.drive(QD640Axis::x, 0, 50000, truth.xSteps, 20000, 0.02);
		figures.y = *calibration.drive(QD640Axis::y, 0, 50000, truth.ySteps, 20000, 0.02);
		figures.focusDrives[QD640Axis::lens] = *calibration.drive(QD640Axis::lens, 0, 50000, truth.lensSteps, 20000, 0.02);
		figures.focusDrives[QD640Axis::sens] = *calibration.drive(QD640Axis::sens, 0, 50000, truth.sensSteps, 20000, 0.02);
		// The process id keeps test processes that run at once apart, the counter the rigs within
		// one process.
		directory = fs::temp_directory_path() / ("kx-runner-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
		fs::create_directories(directory);
	}

	~StationRig()
	{
		// The devices go first, as they were made from the session and the stage; then the session
		// is stopped before its camera is removed. The station itself outlives this body.
		devices.reset();
		session->stopRunning();
		KXCameraKit::removeStationCamera(camera);
		fs::remove_all(directory);
	}

	/// Runs the plan to its end; the events it gave.
	std::vector<Event> run(AcquisitionRunner &runner, const std::function<void(const Event &)> &also = {})
	{
		std::vector<Event> events;
		runner.setEventHandler([&](const Event &event) {
			events.push_back(event);
			if (also)
				also(event);
		});
		// The runner works out the dataset's layout and asks for a writer to match. The lambda
		// reduces the writer's error to the text that start() reports.
		auto started = runner.start([&](const KXMediaKit::DatasetLayout &layout)
						    -> KXBase::Result<KXMediaKit::DatasetWriter, std::string> {
			auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(directory / "run.ome.tif"), layout);
			if (!writer)
				return KXBase::Failure(writer.error().message);
			return std::move(*writer);
		});
		EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
		if (started) {
			// The run advances on this thread's run loop, so the loop must be turned here;
			// blocking in any other way would stall it. Two minutes without an end fail the test.
			EXPECT_TRUE(RunLoop::runUntil([&] { return runner.state() == AcquisitionRunner::State::ended; }, 120));
		}
		return events;
	}

	/// The dataset as tifffile reads it.
	nlohmann::json readBack(const std::string &path) const
	{
		// The quotes keep a path with spaces in one piece for the shell. The directory is passed
		// along because the script leaves the pages' pixels there, where page() finds them.
		const std::string command = KX_TEST_PYTHON " " KX_READ_DATASET " '" + path + "' '" + directory.string() + "'";
		FILE *pipe = ::popen(command.c_str(), "r");
		std::string text;
		char buffer[4096];
		while (pipe && std::fgets(buffer, sizeof buffer, pipe))
			text += buffer;
		// pclose waits for the script and gives its exit status; a pipe that did not open counts
		// as -1 and fails too.
		EXPECT_EQ(pipe ? ::pclose(pipe) : -1, 0) << text;
		// With exceptions off, text that does not parse gives a discarded value, which a test can
		// check for.
		return nlohmann::json::parse(text, nullptr, false);
	}

	/// The page's pixels, RGB.
	std::vector<std::uint8_t> page(int index) const
	{
		// If the script wrote no such page the result is empty, and the comparison with a picture
		// fails.
		std::ifstream in(directory / ("page" + std::to_string(index) + ".raw"), std::ios::binary);
		return { std::istreambuf_iterator<char>(in), {} };
	}

	/// What the station's camera shows at a place, RGB, without noise.
	std::vector<std::uint8_t> expectedPicture(double x, double y, double focus) const
	{
		// A copy, so the station's own stage does not move when another place is rendered.
		KXSimulators::StationTruth truth = station->truth();
		truth.x = x;
		truth.y = y;
		truth.focus = focus;
		const auto frame = station->camera().render(truth, 1);
		std::vector<std::uint8_t> rgb;
		// The station renders four bytes a pixel with blue first. Red and blue change places and
		// the fourth byte is dropped, to match the RGB of page().
		for (std::size_t i = 0; i < frame.pixels.size(); i += 4)
			rgb.insert(rgb.end(), { frame.pixels[i + 2], frame.pixels[i + 1], frame.pixels[i] });
		return rgb;
	}

	// Declared first and therefore destroyed last: the connection, the stage and the camera below
	// all work on it.
	std::unique_ptr<KXSimulators::Station> station;
	KXDeviceKit::ConnectionPtr connection;
	KXDeviceKit::QD640Ptr stage;
	KXCameraKit::CaptureDevicePtr camera;
	KXCameraKit::CaptureSessionPtr session;
	StageCalibration calibration;
	std::shared_ptr<ConnectedDevices> devices;
	StationFigures figures;
	fs::path directory;
	static inline int counter = 0;
};

// Keeps the order of the events, so the result can show both how many there were and in which
// order they came.
std::vector<Event::Kind> kinds(const std::vector<Event> &events, std::initializer_list<Event::Kind> wanted)
{
	std::vector<Event::Kind> out;
	for (const auto &event : events)
		if (std::find(wanted.begin(), wanted.end(), event.kind) != wanted.end())
			out.push_back(event.kind);
	return out;
}

// The values read this way arrive as strings in the script's JSON; stod throws on one that is not
// a number.
double number(const nlohmann::json &value)
{
	return std::stod(value.get<std::string>());
}

TEST(AcquisitionRunner, AGridAndAFocusStackAreSavedWhereTheStationTrulyWas)
{
	StationRig rig;
	const double focus0 = rig.station->truth().focus;
	AcquisitionPlan plan;
	AcquisitionPlan::Grid grid;
	grid.rows = 2;
	grid.columns = 3;
	grid.overlapPercent = 15;
	plan.positions = grid;
	// Offsets -20, 0 and 20: three planes at each of the 2 x 3 positions make the 18 frames
	// expected below.
	plan.focus = AcquisitionPlan::FocusSteps{ QD640Axis::lens, -20, 20, 20 };
	AcquisitionRunner runner(plan, rig.figures, rig.devices, {});
	const auto events = rig.run(runner);
	ASSERT_EQ(runner.endReason(), Event::EndReason::completed);
	ASSERT_EQ(runner.framesSaved(), 18);
	EXPECT_EQ(events.front().kind, Event::Kind::planned);
	EXPECT_EQ(events.back().kind, Event::Kind::ended);
	EXPECT_EQ(kinds(events, { Event::Kind::saved }).size(), 18u);

	const auto data = rig.readBack(runner.datasetPath());
	ASSERT_FALSE(data.is_discarded());
	EXPECT_EQ(data["pages"], 18);
	ASSERT_EQ(data["images"].size(), 6u);
	// Validated again from the same plan and figures, to learn the positions the runner should
	// have visited, in its order.
	const auto report = PlanValidator::validate(plan, rig.figures);
	// Counts on through all images. With three planes an image, position 2 plane 1 is page 7.
	int page = 0;
	for (std::size_t p = 0; p < 6; ++p) {
		const auto &image = data["images"][p];
		EXPECT_EQ(image["sizeX"], width);
		EXPECT_EQ(image["sizeZ"], 3);
		EXPECT_EQ(number(image["physicalSizeZ"]), 20);
		ASSERT_EQ(image["planes"].size(), 3u);
		for (int z = 0; z < 3; ++z, ++page) {
			const auto &plane = image["planes"][std::size_t(z)];
			// Error model off: the recorded place is the truth, within a step.
			EXPECT_NEAR(number(plane["PositionX"]), report.positions[p].x, 1.0);
			EXPECT_NEAR(number(plane["PositionY"]), report.positions[p].y, 1.0);
			const double lens = number(plane["PositionZ"]);
			// The lens position less 5000 is the station's focus in this rig. For z = 2 it should
			// be 20 above the focus at the start.
			EXPECT_NEAR(lens - 5000, focus0 - 20 + 20 * z, 1.0);
			// The picture is the one the station shows there.
			const auto expected = rig.expectedPicture(number(plane["PositionX"]), number(plane["PositionY"]), lens - 5000);
			// Compared byte for byte, and rendered at the place recorded in the file, so a frame
			// saved with its neighbour's position is caught.
			EXPECT_EQ(rig.page(page), expected) << "position " << p << " plane " << z;
		}
	}
}

TEST(AcquisitionRunner, ATimeLapseKeepsItsSlotsAndTheDatasetSaysWhen)
{
	StationRig rig;
	AcquisitionPlan plan;
	// Six slots, 0.2 seconds apart: 0, 0.2 and so on up to 1.0.
	plan.time = AcquisitionPlan::TimePoints{ 0.2, 6, std::nullopt };
	AcquisitionRunner runner(plan, rig.figures, rig.devices, {});
	const auto events = rig.run(runner);
	ASSERT_EQ(runner.endReason(), Event::EndReason::completed);
	std::vector<double> starts;
	for (const auto &event : events)
		if (event.kind == Event::Kind::captured)
			starts.push_back(*event.frameTime);
	// ASSERT, because the loop below indexes `starts` by time point.
	ASSERT_EQ(starts.size(), 6u);
	const auto data = rig.readBack(runner.datasetPath());
	ASSERT_EQ(data["images"].size(), 1u);
	EXPECT_EQ(data["images"][0]["sizeT"], 6);
	const auto &planes = data["images"][0]["planes"];
	for (std::size_t t = 0; t < 6; ++t) {
		const double deltaT = number(planes[t]["DeltaT"]);
		// The file must hold the same time as the event gave, to within a microsecond of rounding.
		EXPECT_NEAR(deltaT, starts[t], 1e-6);
		// Never before the slot; late only by a frame and the loop's delays.
		EXPECT_GE(deltaT, 0.2 * double(t) - 0.04);
		// For t = 3 the frame must start between 0.56 and 0.8 seconds.
		EXPECT_LT(deltaT, 0.2 * double(t) + 0.2);
	}
}

TEST(AcquisitionRunner, PauseAndCancelAreRecordedAndWhatWasTakenStaysReadable)
{
	StationRig rig;
	AcquisitionPlan plan;
	// Far more time points than are wanted, so that the cancel ends the run and not the plan.
	plan.time = AcquisitionPlan::TimePoints{ 0.1, 1000, std::nullopt };
	AcquisitionRunner runner(plan, rig.figures, rig.devices, {});
	bool paused = false;
	// Pause, resume and cancel are called from within the event handler, so the runner must allow
	// for a change of state while it is reporting.
	const auto events = rig.run(runner, [&](const Event &event) {
		// The flag keeps the pause to one, whatever events follow with the same count.
		if (event.kind == Event::Kind::saved && event.framesSaved == 3 && !paused) {
			paused = true;
			runner.pause();
		} else if (event.kind == Event::Kind::paused) {
			runner.resume();
		} else if (event.kind == Event::Kind::saved && event.framesSaved == 5) {
			runner.cancel();
		}
	});
	EXPECT_EQ(runner.endReason(), Event::EndReason::cancelled);
	const auto order = kinds(events, { Event::Kind::paused, Event::Kind::resumed, Event::Kind::ended });
	EXPECT_EQ(order, (std::vector{ Event::Kind::paused, Event::Kind::resumed, Event::Kind::ended }));
	const auto data = rig.readBack(runner.datasetPath());
	EXPECT_GE(data["pages"].get<int>(), 5);
	// The cancel is given at the fifth saved frame. Frames already taken by then may still be
	// written, and up to two are allowed for.
	EXPECT_LE(data["pages"].get<int>(), 7);
	bool pauseNoted = false;
	// The notes are searched by the start of the key, so the test does not depend on what follows
	// "paused".
	for (const auto &[key, value] : data["notes"].items())
		pauseNoted = pauseNoted || key.starts_with("paused");
	EXPECT_TRUE(pauseNoted);
	EXPECT_EQ(data["notes"]["ended"], "cancelled");
}

TEST(AcquisitionRunner, TheOverrunPolicyRunsLateOrSkipsAndSaysSo)
{
	struct Case {
		AcquisitionRunner::OverrunPolicy policy;
		Event::Kind reported;
	};
	// Each policy gets a rig of its own, as the figures are altered below and the station moves
	// during a run.
	for (const Case &test : { Case{ AcquisitionRunner::OverrunPolicy::runLate, Event::Kind::late },
				  Case{ AcquisitionRunner::OverrunPolicy::skip, Event::Kind::skipped } }) {
		StationRig rig;
		// A focus stack longer than the interval: the time points after the first overrun.
		AcquisitionPlan plan;
		// A stack needs three frames, and at the rig's 1/30 second a frame that is about 0.1
		// seconds, twice this interval.
		plan.time = AcquisitionPlan::TimePoints{ 0.05, 4, std::nullopt };
		AcquisitionRunner::Options options;
		options.overrunPolicy = test.policy;
		// Each frame takes at least a frame interval, so the figures say one time point fits.
		rig.figures.frameInterval = 0.001;
		// Together with the short frame interval, these make the planned stack take almost no
		// time: the drive would cover 100 micrometres in 0.1 microseconds. The station itself is
		// as slow as before, so the overrun appears only during the run.
		rig.figures.focusDrives[QD640Axis::lens].speed = 1e9;
		rig.figures.focusDrives[QD640Axis::lens].settleTime = 0;
		plan.focus = AcquisitionPlan::FocusSteps{ QD640Axis::lens, 0, 100, 50 };
		AcquisitionRunner runner(plan, rig.figures, rig.devices, options);
		const auto events = rig.run(runner);
		ASSERT_EQ(runner.endReason(), Event::EndReason::completed) << AcquisitionRunner::name(test.policy);
		const auto reported = kinds(events, { test.reported });
		EXPECT_FALSE(reported.empty()) << AcquisitionRunner::name(test.policy);
		const auto data = rig.readBack(runner.datasetPath());
		// Here the policy shows in a note's value, not in its key.
		bool noted = false;
		for (const auto &[key, value] : data["notes"].items())
			noted = noted || value.get<std::string>().starts_with(test.policy == AcquisitionRunner::OverrunPolicy::skip ? "skipped" : "late");
		EXPECT_TRUE(noted) << data["notes"].dump();
		if (test.policy == AcquisitionRunner::OverrunPolicy::skip) {
			// A skipped time point loses its whole stack of three: with one skip reported, 9 of
			// the 12 frames remain.
			EXPECT_EQ(runner.framesSaved(), 3 * (4 - std::ssize(reported)));
		} else {
			// Running late drops nothing: 4 time points of 3 planes.
			EXPECT_EQ(runner.framesSaved(), 12);
		}
	}
}

TEST(AcquisitionRunner, ACameraLostMidRunEndsItWithTheReasonAndKeepsTheDataset)
{
	StationRig rig;
	AcquisitionPlan plan;
	plan.time = AcquisitionPlan::TimePoints{ 0.05, 1000, std::nullopt };
	AcquisitionRunner runner(plan, rig.figures, rig.devices, {});
	// The camera is taken away while the run is under way, after four frames, so there is
	// something to keep.
	const auto events = rig.run(runner, [&](const Event &event) {
		if (event.kind == Event::Kind::saved && event.framesSaved == 4)
			KXCameraKit::removeStationCamera(rig.camera);
	});
	EXPECT_EQ(runner.endReason(), Event::EndReason::cameraLost);
	// The last event carries the reason in words, for the user.
	EXPECT_FALSE(events.back().message.empty());
	const auto data = rig.readBack(runner.datasetPath());
	EXPECT_GE(data["pages"].get<int>(), 4);
	// What the runner counted as saved and what can be read back must agree, even after this kind
	// of end.
	EXPECT_EQ(data["pages"].get<int>(), runner.framesSaved());
}

TEST(AcquisitionRunner, StepsThePlanNamesMustBeSetAndRunInTheirPlaces)
{
	StationRig rig;
	AcquisitionPlan plan;
	// Two positions 200 micrometres apart in x, with no focus of their own; the autofocus step set
	// below supplies it.
	plan.positions = std::vector<AcquisitionPlan::Position>{ { "a", 25000, 25000, {} }, { "b", 25200, 25000, {} } };
	plan.focus = AcquisitionPlan::FocusSteps{ QD640Axis::lens, 0, 10, 10 };
	plan.autofocus = AcquisitionPlan::Autofocus::perPosition;
	plan.afterwards = { AcquisitionPlan::AfterwardsStep::mergeStack };
	{
		// Neither step is set on this runner, so start() must refuse. The writer's lambda returns
		// a failure of its own, and the checks below tell that text from the refusal meant here.
		// The block ends this runner before another takes the same devices.
		AcquisitionRunner runner(plan, rig.figures, rig.devices, {});
		auto started = runner.start([](const KXMediaKit::DatasetLayout &) -> KXBase::Result<KXMediaKit::DatasetWriter, std::string> {
			return KXBase::Failure(std::string("not reached"));
		});
		ASSERT_FALSE(started);
		// Both steps must be named in one message, not just the first that was found.
		EXPECT_NE(started.error().find("/autofocus"), std::string::npos);
		EXPECT_NE(started.error().find("merge-stack"), std::string::npos);
	}
	AcquisitionRunner runner(plan, rig.figures, rig.devices, {});
	std::vector<std::int64_t> focused;
	runner.setAutofocusStep([&](const AcquisitionRunner::AutofocusRequest &request, AcquisitionRunner::AutofocusCompletion done) {
		focused.push_back(request.position);
		// Answers at once, from within the request, with 5100 for position 0 and 5200 for position
		// 1. The values differ so that a focus used at the wrong position shows.
		done(std::optional<double>(5100 + 100 * double(request.position)));
	});
	std::string mergedPath;
	runner.setAfterwardsStep(AcquisitionPlan::AfterwardsStep::mergeStack,
				 [&](const AcquisitionRunner::AfterwardsRequest &request, AcquisitionRunner::AfterwardsCompletion done) {
					 mergedPath = request.datasetPath;
					 // An empty answer stands for success.
					 done({});
				 });
	const auto events = rig.run(runner);
	EXPECT_EQ(runner.endReason(), Event::EndReason::completed);
	// Asked once per position and in order, not once per plane.
	EXPECT_EQ(focused, (std::vector<std::int64_t>{ 0, 1 }));
	// The step must be given the path of the dataset this run wrote.
	EXPECT_EQ(mergedPath, runner.datasetPath());
	const auto data = rig.readBack(runner.datasetPath());
	// The planes are offsets from the focus found.
	EXPECT_EQ(number(data["images"][0]["planes"][0]["PositionZ"]), 5100);
	// The second position was focused at 5200, and its second plane lies 10 above. At 1 micrometre
	// a step both values are whole steps, so they can be compared exactly.
	EXPECT_EQ(number(data["images"][1]["planes"][1]["PositionZ"]), 5210);
}

TEST(AcquisitionEvent, JsonCarriesTheFieldsThatApply)
{
	Event event;
	event.kind = Event::Kind::ended;
	event.reason = Event::EndReason::deviceLost;
	event.message = "gone";
	event.path = "/d/x.ome.tif";
	// The ordered kind keeps the members as they were written; plain json would sort them and hide
	// a difference in order.
	const auto json = nlohmann::ordered_json::parse(event.toJson());
	EXPECT_EQ(json["event"], "ended");
	EXPECT_EQ(json["reason"], "device-lost");
	EXPECT_EQ(json["path"], "/d/x.ome.tif");
	// A field that does not apply is present with null, so a reader finds it without asking first
	// whether it exists.
	EXPECT_TRUE(json["frame"].is_null());
	EXPECT_TRUE(json["x"].is_null());
	// One shape for every kind.
	Event saved;
	saved.kind = Event::Kind::saved;
	saved.frame = 3;
	saved.x = 1.5;
	const auto savedJson = nlohmann::ordered_json::parse(saved.toJson());
	std::vector<std::string> keys, savedKeys;
	for (auto it = json.begin(); it != json.end(); ++it)
		keys.push_back(it.key());
	for (auto it = savedJson.begin(); it != savedJson.end(); ++it)
		savedKeys.push_back(it.key());
	// Compares names and order, though the two events have different fields set.
	EXPECT_EQ(keys, savedKeys);
}

} // namespace
