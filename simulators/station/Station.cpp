/*
 * Ties a simulated microscope, stage, specimen and camera into one station whose state can be read
 * back. truth() combines the stage's positions and registers with the zoom position;
 * captureFrame() numbers that snapshot, keeps it in a bounded history and has the camera render
 * it. frameTruth() later finds the snapshot by frame number. A feed, once started, gets its frames
 * through the same captureFrame(), and one mutex guards the numbering, the history and the feed
 * pointer.
 */
#include <KXSimulators/Station.h>

#include "StationFeed.h"

#include <deque>
#include <mutex>
#include <stdexcept>

namespace KXSimulators {

namespace {

using Drive = StageSimulator::Drive;

constexpr std::uint16_t nowStepOffset = 0x0, maxStepOffset = 0x1, constSpeedOffset = 0xA;

std::uint16_t getBlock(Drive drive) { return StageSimulator::singleDriveGetBlocks[static_cast<std::size_t>(drive)]; }

} // namespace

// The camera keeps a reference to the specimen, so the specimen must be declared before it: it is
// then built first and destroyed after the camera.
class Station::Private
{
public:
	explicit Private(Options options)
		: options(options), microscope(options.model), specimen(options.seed),
		  camera(specimen, StationOptics(options.model, options.lensType, options.width), options.width,
			 options.height, options.renderThreads)
	{
	}

	const Options options;
	MicroscopeSimulator microscope;
	StageSimulator stage;
	Specimen specimen;
	StationCamera camera;

	mutable std::mutex mutex;
	std::uint64_t lastSequence = 0;
	std::deque<std::pair<std::uint64_t, StationTruth>> truths;
	// Last: its threads render through the members above and stop first.
	std::unique_ptr<StationFeed> feed;
};

Station::Station() : Station(Options{}) {}

Station::Station(Options options)
{
	// Written as !(x > 0) so that NaN is refused too, since comparing with NaN gives false.
	if (!(options.frameRate > 0) || !(options.xyStepSize > 0) || !(options.lensStepSize > 0) ||
	    !(options.sensStepSize > 0) || options.stageSpeed <= 0 || options.backlashSteps < 0 ||
	    !(options.repeatabilitySigma >= 0))
		throw std::invalid_argument("the station's options are out of range");
	d_ = std::make_unique<Private>(options);
	d_->microscope.setRegisterValue(MicroscopeSimulator::lenstyp, static_cast<std::uint8_t>(options.lensType));
	d_->stage.setRegisterValue(getBlock(Drive::lens) + nowStepOffset, options.focusLensSteps);
	// Where a slide is put: the middle of the travel.
	for (const Drive drive : { Drive::x, Drive::y }) {
		const auto maximum = d_->stage.registerValue(getBlock(drive) + maxStepOffset).value_or(0);
		d_->stage.setRegisterValue(getBlock(drive) + nowStepOffset, maximum / 2);
	}
	const std::pair<Drive, double> drives[] = { { Drive::x, options.xyStepSize },
						    { Drive::y, options.xyStepSize },
						    { Drive::lens, options.lensStepSize },
						    { Drive::sens, options.sensStepSize } };
	for (const auto &[drive, stepSize] : drives) {
		d_->stage.setRegisterValue(getBlock(drive) + constSpeedOffset, options.stageSpeed);
		// Repeatability is a length and is divided by the step size to give steps: 0.5 at 0.25 per
		// step is 2 steps. Backlash is in steps already. The factor 16 leaves room for a seed per
		// drive: seed 3 with drive 2 gives 50, and seed 4 begins at 64.
		d_->stage.setErrorModel(drive,
					StageSimulator::ErrorModel{ options.backlashSteps, options.repeatabilitySigma / stepSize },
					options.seed * 16 + static_cast<std::uint64_t>(drive));
	}
}

Station::~Station() = default;

const Station::Options &Station::options() const { return d_->options; }
MicroscopeSimulator &Station::microscope() { return d_->microscope; }
StageSimulator &Station::stage() { return d_->stage; }
const Specimen &Station::specimen() const { return d_->specimen; }
const StationOptics &Station::optics() const { return d_->camera.optics(); }
StationCamera &Station::camera() { return d_->camera; }

StationTruth Station::truth() const
{
	const Options &o = d_->options;
	StationTruth truth;
	truth.x = d_->stage.truePosition(Drive::x) * o.xyStepSize;
	truth.y = d_->stage.truePosition(Drive::y) * o.xyStepSize;
	// Both drives move one focus. With 0.1 per lens step, a lens 10 steps above focusLensSteps,
	// where the constructor puts it, adds 1.0; the sens drive adds its travel from step 0.
	truth.focus = (d_->stage.truePosition(Drive::lens) - static_cast<double>(o.focusLensSteps)) * o.lensStepSize +
		      d_->stage.truePosition(Drive::sens) * o.sensStepSize;
	truth.zoomPosition = d_->microscope.position();
	truth.xSteps = d_->stage.registerValue(getBlock(Drive::x) + nowStepOffset).value_or(0);
	truth.ySteps = d_->stage.registerValue(getBlock(Drive::y) + nowStepOffset).value_or(0);
	truth.lensSteps = d_->stage.registerValue(getBlock(Drive::lens) + nowStepOffset).value_or(0);
	truth.sensSteps = d_->stage.registerValue(getBlock(Drive::sens) + nowStepOffset).value_or(0);
	return truth;
}

StationFrame Station::captureFrame()
{
	// The snapshot is stored before rendering, so its truth can be looked up as soon as the frame
	// is out, and the slow render runs outside the lock. Numbers start at 1.
	const StationTruth now = truth();
	std::uint64_t sequence;
	{
		std::lock_guard lock(d_->mutex);
		sequence = ++d_->lastSequence;
		d_->truths.emplace_back(sequence, now);
		if (d_->truths.size() > truthHistory)
			d_->truths.pop_front();
	}
	return d_->camera.render(now, sequence);
}

std::optional<StationTruth> Station::frameTruth(std::uint64_t sequence) const
{
	std::lock_guard lock(d_->mutex);
	// With 101 to 400 in the history, 150 gives index 49, while 100 (aged out) and 401 (not yet
	// taken) both give nothing.
	if (d_->truths.empty() || sequence < d_->truths.front().first || sequence > d_->truths.back().first)
		return std::nullopt;
	// Numbered without gaps, so the place follows from the number.
	return d_->truths[static_cast<std::size_t>(sequence - d_->truths.front().first)].second;
}

std::vector<std::uint8_t> Station::allInFocusPicture() const { return d_->camera.allInFocus(truth()); }

std::vector<float> Station::heightMap() const { return d_->camera.heightMap(truth()); }

std::filesystem::path Station::startFeed()
{
	// Held across the check and the creation, so two callers at once share one feed.
	std::lock_guard lock(d_->mutex);
	if (!d_->feed)
		d_->feed = std::make_unique<StationFeed>(
			d_->options.width, d_->options.height, d_->options.frameRate,
			[this] { return captureFrame(); },
			[this] { return d_->camera.settings().exposure; });
	return d_->feed->socketPath();
}

std::optional<std::filesystem::path> Station::feedPath() const
{
	std::lock_guard lock(d_->mutex);
	return d_->feed ? std::optional(d_->feed->socketPath()) : std::nullopt;
}

int Station::feedClients() const
{
	std::lock_guard lock(d_->mutex);
	return d_->feed ? d_->feed->clients() : 0;
}

void Station::setFeedFrozen(bool frozen)
{
	// Without a feed the request is dropped, and a feed started later does not pick it up.
	std::lock_guard lock(d_->mutex);
	if (d_->feed)
		d_->feed->setFrozen(frozen);
}

} // namespace KXSimulators
