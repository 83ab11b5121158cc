/*
 * Carries out the work an acquisition runner hands over: focusing at a stage position, then
 * merging focus stacks or stitching a mosaic from the recorded dataset. install() checks what the
 * plan needs and gives the runner closures that share one Private, which owns the autofocus, its
 * video output and a single worker thread. The focus search runs through main-thread callbacks;
 * merges and stitches run on the worker and post progress and outcome to the main queue. A merge
 * leaves its output paths behind, so a later stitch of the same dataset can use the merged
 * pictures.
 */
#include <KXAcquisitionKit/AcquisitionSteps.h>

#include "Log.h"

#include <KXBase/MainQueue.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXProcessingKit/DatasetProcessing.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace KXAcquisitionKit {

namespace {

constexpr std::string_view logCategory = "AcquisitionSteps";

using Event = AcquisitionEvent;
using Runner = AcquisitionRunner;

/// One file a step wrote, for its processed event.
struct Output {
	std::filesystem::path path;
	// -1 means the file belongs to no single stage position: a mosaic, or the merge of a dataset
	// that has just one.
	std::int64_t position = -1;
};
using Outputs = KXBase::Result<std::vector<Output>, std::string>;

void removeAll(const std::vector<Output> &outputs)
{
	// The error code keeps a file that cannot be deleted from throwing or ending the loop, so the
	// remaining files still go.
	for (const auto &output : outputs) {
		std::error_code ignored;
		std::filesystem::remove(output.path, ignored);
	}
}

/// Stitches the dataset's grid into a new mosaic at `out`: from the pictures a merge made of each
/// stage position when there are those, else from each tile's plane nearest its focus (the
/// plan's focus offset nearest 0) at the first time point.
KXBase::Result<void, std::string> stitch(const std::filesystem::path &dataset, const std::filesystem::path &out,
					 const std::vector<std::filesystem::path> &merged, std::size_t focusPlane,
					 const AcquisitionSteps::Options &options, const KXProcessingKit::ProcessingProgress &progress)
{
	using namespace KXProcessingKit;
	auto reader = DatasetReader::open(dataset);
	if (!reader)
		return KXBase::Failure(reader.error());
	auto grid = datasetGrid(reader->description());
	if (!grid)
		return KXBase::Failure(dataset.string() + ": " + grid.error());
	const auto &images = reader->description().images;
	// Merged pictures are looked up by image index, so they count only when there is exactly one
	// for each image of the dataset.
	const bool fromMerged = !merged.empty() && merged.size() == images.size();
	std::vector<std::size_t> planeOf;
	for (const auto &[image, first] : grid->planes) {
		const auto &planes = images[image].planes;
		// The plane is found by its z, t and c indices, so the order of planes within an image
		// does not matter. Without a match the grid's own plane for the tile is used.
		const auto atFocus = std::ranges::find_if(planes, [&](const DatasetDescription::Plane &plane) {
			return plane.z == int(focusPlane) && plane.t == 0 && plane.c == 0;
		});
		planeOf.push_back(atFocus != planes.end() ? std::size_t(atFocus - planes.begin()) : first);
	}
	// Registration and writing both read tiles through this, so the layout is solved on the same
	// pictures that end up in the mosaic.
	const auto load = [&](std::size_t tile) -> KXBase::Result<Picture, std::string> {
		const std::size_t image = grid->planes[tile].first;
		if (!fromMerged)
			return reader->readPlane(image, planeOf[tile]);
		const auto picture = DatasetReader::open(merged[image]);
		if (!picture)
			return KXBase::Failure(picture.error());
		return picture->readPlane(0, 0);
	};
	const auto layout = GridStitcher(options.stitching).solve(grid->tiles, grid->tileWidth, grid->tileHeight, load, [&](std::size_t done, std::size_t total) { return progress("register", done, total); });
	if (!layout)
		return KXBase::Failure(dataset.string() + ": " + layout.error());
	auto writing = options.writing;
	writing.pixelSizeMicrometres = grid->pixelSize;
	writing.name = out.filename().string();
	return MosaicWriter(writing).write(out, *layout, load,
					   [&](std::size_t done, std::size_t total) { return progress("write", done, total); });
}

} // namespace

// Has to be owned by a shared_ptr, because the callbacks take weak references from it.
class AcquisitionSteps::Private : public std::enable_shared_from_this<Private>
{
public:
	Private(Parts parts, Options options) : parts(std::move(parts)), options(std::move(options)) {}

	~Private()
	{
		// The worker asks this between tiles and planes, so it stops soon.
		abandon->store(true);
		if (worker.joinable())
			worker.join();
		// Destroying the autofocus cancels a search still under way and takes its delegate off the
		// output, so this comes before the output leaves the session.
		autofocus.reset();
		if (frames && parts.session)
			parts.session->removeOutput(frames);
	}

	void focus(const Runner::AutofocusRequest &request, Runner::AutofocusCompletion done);
	void runAfterwards(AcquisitionPlan::AfterwardsStep kind, const Runner::AfterwardsRequest &request,
			   Runner::AfterwardsCompletion done);

	Parts parts;
	Options options;
	std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> frames;
	std::unique_ptr<Autofocus> autofocus;
	std::thread worker;
	/// What this run's merge wrote, by stage position, for a stitch after it.
	std::vector<std::filesystem::path> merged;
	// Tells which dataset `merged` belongs to. A stitch of another dataset gets an empty list and
	// reads the recorded planes instead.
	std::filesystem::path mergedDataset;
	// Shared, so the worker can hold the flag itself and needs no pointer to this object.
	std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};

/// Main thread.
void AcquisitionSteps::Private::focus(const Runner::AutofocusRequest &request, Runner::AutofocusCompletion done)
{
	const auto drive = autofocus->options().drive;
	// Where a failed search puts the drive back: where the runner left it here.
	const std::optional<double> start = parts.devices->place(drive).focus;
	// This object owns the autofocus, which holds the completion until the search ends; a strong
	// reference here would keep both alive in a circle.
	const auto weak = weak_from_this();
	const bool started = autofocus->start([weak, done, drive, start](const AutofocusResult &result) {
		auto self = weak.lock();
		if (!self)
			return;
		switch (result.outcome) {
		case AutofocusResult::Outcome::focused:
			// The search reports drive steps, while the runner is given micrometres.
			if (const auto focus = self->parts.calibration.micrometres(drive, *result.focusSteps)) {
				done(std::optional<double>(*focus));
				return;
			}
			done(KXBase::Failure(std::string("the focus drive has no calibration")));
			return;
		case AutofocusResult::Outcome::noFocus:
			// The autofocus has put the drive back at its start.
			done(KXBase::Failure("no focus: " + result.reason));
			return;
		case AutofocusResult::Outcome::cancelled:
			done(KXBase::Failure(std::string("cancelled")));
			return;
		case AutofocusResult::Outcome::failed:
			break;
		}
		Log::warning(logCategory, "the autofocus failed: ", result.reason);
		if (!start) {
			done(KXBase::Failure("autofocus failed: " + result.reason));
			return;
		}
		// The search stopped the drive wherever it was: back to where it began.
		AcquisitionDevices::Target back;
		back.focusDrive = drive;
		back.focus = start;
		// The step fails whether or not the drive gets back; the move only decides what the
		// message says. The runner gets its answer after the move has ended.
		self->parts.devices->moveTo(back, [done, reason = result.reason](KXBase::Result<AcquisitionDevices::Place, std::string> placed) {
			done(KXBase::Failure("autofocus failed: " + reason +
					     (placed ? std::string() : "; the drive did not go back: " + placed.error())));
		});
	});
	if (!started) {
		// Posted rather than called, so the completion does not run inside the runner's own
		// request.
		KXBase::MainQueue::async([done] { done(KXBase::Failure(std::string("an autofocus runs already"))); });
		return;
	}
	// Set only once the search has started: after a refusal this handler would cancel the search
	// that was already running.
	request.cancellation->setHandler([weak] {
		if (auto self = weak.lock(); self && self->autofocus)
			self->autofocus->cancel();
	});
}

/// Main thread. The work runs on the worker; its outcome comes back on the main queue.
void AcquisitionSteps::Private::runAfterwards(AcquisitionPlan::AfterwardsStep kind, const Runner::AfterwardsRequest &request,
					      Runner::AfterwardsCompletion done)
{
	// Assigning to a thread that is still joinable would end the program. A worker posts its
	// outcome as its last act, so a step requested after the previous outcome waits only briefly
	// here.
	if (worker.joinable())
		worker.join();
	const std::filesystem::path dataset = request.datasetPath;
	auto cancellation = request.cancellation;
	auto report = request.report;
	const auto stop = abandon;
	// The merging and stitching code calls this as it goes. The event is reported from the main
	// queue, and a returned false asks the work to stop, because the runner cancelled or because
	// this object is being destroyed.
	const auto progress = [cancellation, stop, report](const char *phase, std::size_t done, std::size_t total) {
		KXBase::MainQueue::async([report, phase = std::string(phase), done, total] {
			Event event;
			event.kind = Event::Kind::processing;
			event.phase = phase;
			event.done = std::int64_t(done);
			event.total = std::int64_t(total);
			report(std::move(event));
		});
		return !cancellation->isCancelled() && !stop->load();
	};
	std::size_t focusPlane = 0;
	if (request.plan.focus) {
		const auto offsets = request.plan.focus->offsets();
		// Offsets of -4, -2, 0 and 2 give index 2. Of two equally near offsets the first wins, so
		// -1 and 1 give index 0.
		focusPlane = std::size_t(std::ranges::min_element(offsets, {}, [](double offset) { return std::abs(offset); }) - offsets.begin());
	}
	auto work = [kind, dataset, progress, options = options, merged = mergedDataset == dataset ? merged : std::vector<std::filesystem::path>{}, focusPlane]() -> Outputs {
		std::vector<Output> written;
		if (kind == AcquisitionPlan::AfterwardsStep::stitchGrid) {
			const auto out = besideDataset(dataset, "mosaic");
			if (const auto stitched = stitch(dataset, out, merged, focusPlane, options, progress); !stitched)
				return KXBase::Failure(stitched.error());
			written.push_back({ out, -1 });
			return written;
		}
		const auto reader = KXProcessingKit::DatasetReader::open(dataset);
		if (!reader)
			return KXBase::Failure(reader.error());
		const std::size_t positions = reader->description().images.size();
		for (std::size_t image = 0; image < positions; ++image) {
			// With three positions, the second file is named with `p2.merged` and its event
			// carries position 1: names and messages count from 1, events carry the index from 0.
			const auto out = besideDataset(dataset, positions > 1 ? "p" + std::to_string(image + 1) + ".merged" : "merged");
			auto writing = options.writing;
			writing.name = out.filename().string();
			const auto merged = KXProcessingKit::mergeDatasetStack(dataset, out, {}, options.stacking, writing, progress, image);
			if (!merged) {
				// A step that does not finish leaves nothing of its own.
				removeAll(written);
				return KXBase::Failure((positions > 1 ? "stage position " + std::to_string(image + 1) + ": " : std::string()) +
						       merged.error());
			}
			written.push_back({ out, positions > 1 ? std::int64_t(image) : -1 });
		}
		return written;
	};
	const auto weak = weak_from_this();
	// The worker carries only a weak reference. If it held the last strong one, the destructor
	// would run on the worker and try to join its own thread.
	worker = std::thread([work = std::move(work), done = std::move(done), report = std::move(report), cancellation, weak, kind,
			      dataset]() mutable {
		auto outcome = work();
		if (outcome && cancellation->isCancelled()) {
			// Cancelled after the last write: what was written goes as well.
			removeAll(*outcome);
			outcome = KXBase::Failure(std::string("cancelled"));
		}
		KXBase::MainQueue::async([outcome = std::move(outcome), done = std::move(done), report = std::move(report), cancellation,
					  weak, kind, dataset]() mutable {
			// With the object gone, the outcome is dropped: the files are deleted and the
			// completion is not called.
			if (!weak.lock()) {
				if (outcome)
					removeAll(*outcome);
				return;
			}
			// A cancel that reached the main thread after the worker's last look.
			if (outcome && cancellation->isCancelled()) {
				removeAll(*outcome);
				outcome = KXBase::Failure(std::string("cancelled"));
			}
			if (!outcome) {
				done(KXBase::Failure(outcome.error()));
				return;
			}
			if (kind == AcquisitionPlan::AfterwardsStep::mergeStack)
				if (auto self = weak.lock()) {
					// Replaced rather than added to, so the list keeps one path per image in index
					// order, which stitch() relies on to find a tile's picture.
					self->merged.clear();
					self->mergedDataset = dataset;
					for (const auto &output : *outcome)
						self->merged.push_back(output.path);
				}
			for (const auto &output : *outcome) {
				Event event;
				event.kind = Event::Kind::processed;
				event.output = output.path.string();
				event.position = output.position;
				report(std::move(event));
			}
			done({});
		});
	});
}

/// Main thread.
std::shared_ptr<AcquisitionSteps> AcquisitionSteps::make(Parts parts, Options options)
{
	KX_ASSERT_MAIN_THREAD();
	return std::shared_ptr<AcquisitionSteps>(new AcquisitionSteps(std::make_shared<Private>(std::move(parts), std::move(options))));
}

AcquisitionSteps::AcquisitionSteps(std::shared_ptr<Private> d) : d_(std::move(d)) {}

/// Main thread. The steps live on in the runner that holds them.
AcquisitionSteps::~AcquisitionSteps() = default;

/// Main thread.
KXBase::Result<void, std::string> AcquisitionSteps::install(AcquisitionRunner &runner, const AcquisitionPlan &plan)
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	if (plan.autofocus == AcquisitionPlan::Autofocus::perPosition) {
		if (!d.parts.stage || !d.parts.session || !d.parts.devices)
			return KXBase::Failure(std::string("the autofocus needs the stage, the camera's session and the devices"));
		auto settings = d.options.autofocus;
		if (plan.focus)
			settings.drive = plan.focus->drive;
		const auto perStep = d.parts.calibration.micrometresPerStep(settings.drive);
		if (!perStep)
			return KXBase::Failure("the stage's " + std::string(KXDeviceKit::toString(settings.drive)) +
					       " drive has no calibration, which the autofocus needs");
		settings.micrometresPerStep = *perStep;
		if (!d.frames) {
			d.frames = KXCameraKit::CaptureVideoDataOutput::make();
			if (!d.parts.session->addOutput(d.frames))
				return KXBase::Failure(std::string("the camera's session takes no output for the autofocus"));
		}
		// An earlier autofocus is destroyed here, and if it is still searching it is cancelled
		// without its completion being called. Install between runs, or a runner waiting for that
		// answer gets none.
		d.autofocus = std::make_unique<Autofocus>(d.parts.stage, d.frames, settings);
		runner.setAutofocusStep([self = d_](const Runner::AutofocusRequest &request, Runner::AutofocusCompletion done) {
			self->focus(request, std::move(done));
		});
	}
	// The closures share one worker and one merge record, so these steps have to run one after
	// another, with the merge before the stitch if the mosaic is to use merged pictures.
	for (const auto kind : plan.afterwards)
		runner.setAfterwardsStep(kind, [self = d_, kind](const Runner::AfterwardsRequest &request, Runner::AfterwardsCompletion done) {
			self->runAfterwards(kind, request, std::move(done));
		});
	return {};
}

/// Any thread.
std::filesystem::path AcquisitionSteps::besideDataset(const std::filesystem::path &dataset, std::string_view kind)
{
	// `run.ome.tif` and `run.tif` both shorten to `run`, giving `run.mosaic.ome.tif` for a mosaic.
	// The double suffix is handled apart because stem() strips only the last extension and would
	// leave `run.ome`.
	std::string name = dataset.filename().string();
	for (const std::string_view suffix : { ".ome.tif", ".ome.tiff" })
		if (name.size() > suffix.size() && name.ends_with(suffix)) {
			name.resize(name.size() - suffix.size());
			break;
		}
	if (name == dataset.filename().string())
		name = dataset.stem().string();
	const auto directory = dataset.parent_path();
	std::filesystem::path candidate = directory / (name + "." + std::string(kind) + ".ome.tif");
	// symlink_status does not follow links, so a dangling link also counts as a taken name. If
	// `run.mosaic.ome.tif` exists, the next try is `run.mosaic-2.ome.tif`.
	for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(candidate)) && n < 10000; ++n)
		candidate = directory / (name + "." + std::string(kind) + "-" + std::to_string(n) + ".ome.tif");
	return candidate;
}

} // namespace KXAcquisitionKit
