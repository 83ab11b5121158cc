/*
 * Finds the sharpest position of a stage's z drive by moving it while the camera delivers frames.
 * The drive goes to the low end of a range around its start, sweeps upwards, makes measured stops
 * around the sweep's peak and settles on the fitted focus; with nothing to focus on it returns to
 * its start. Position reports and measured frames push this state machine along, and a timer
 * notices when either goes silent. The state has no lock, so frames measured on another queue are
 * posted to the main queue first. A search ends in finish(), which detaches from stage and camera
 * and posts the completion.
 */
#include <KXAcquisitionKit/Autofocus.h>

#include <KXBase/Log.h>
#include <KXBase/MainQueue.h>
#include <KXBase/SerialQueue.h>
#include <KXBase/Timer.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXCameraKit/SampleBuffer.h>
#include <KXDeviceKit/QD640Delegate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <vector>

namespace KXAcquisitionKit {

namespace {

struct AcquisitionKitLibrary {
	static constexpr const char *name = "KXAcquisitionKit";
};
using Log = KXBase::Log<AcquisitionKitLibrary>;
constexpr const char *logCategory = "Autofocus";

using Clock = std::chrono::steady_clock;
using KXDeviceKit::QD640;
using KXProcessingKit::FocusMeasure;
using Phase = AutofocusProgress::Phase;
using Outcome = AutofocusResult::Outcome;

/// How often the stage and the camera are checked for silence.
constexpr double watchInterval = 0.05;
/// How many times the fine search may extend itself past an end.
constexpr int maximumExtensions = 4;

/// printf-style text, for reasons and the log.
[[gnu::format(printf, 1, 2)]] std::string text(const char *format, ...)
{
	// Longer text is cut to 511 characters, as vsnprintf keeps room for the terminating zero.
	char buffer[512];
	va_list arguments;
	va_start(arguments, format);
	std::vsnprintf(buffer, sizeof buffer, format, arguments);
	va_end(arguments);
	return buffer;
}

std::string name(KXDeviceKit::QD640Axis axis) { return std::string(KXDeviceKit::toString(axis)); }

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

/// One measured frame.
struct Measurement {
	Clock::time_point captured;
	double sharpness = 0;
	bool hasDetail = false;
	std::string noDetailReason;
	// When this is set the measurement failed, and the sharpness and detail fields keep their
	// defaults.
	std::string error;
};

/// A sample of the search: a drive position (steps, fractional while moving) and its sharpness.
struct Sample {
	double steps = 0;
	double sharpness = 0;
	bool hasDetail = false;
	std::string noDetailReason;
};

/// The vertex of a Gaussian through the sharpest sample and its neighbours in position (a
/// parabola through the logarithms), kept between the neighbours; the sharpest position itself
/// at an end or when the values do not make a peak.
double gaussianPeak(std::vector<Sample> samples, std::size_t &best)
{
	// `samples` is a copy, so `best` is an index into the samples sorted by position, not into the
	// caller's vector. There must be at least one sample. On a tie the lower position wins, as
	// max_element returns the first.
	std::sort(samples.begin(), samples.end(), [](const Sample &a, const Sample &b) { return a.steps < b.steps; });
	best = static_cast<std::size_t>(
		std::max_element(samples.begin(), samples.end(),
				 [](const Sample &a, const Sample &b) { return a.sharpness < b.sharpness; }) -
		samples.begin());
	const double z1 = samples[best].steps;
	if (best == 0 || best + 1 >= samples.size())
		return z1;
	const double z0 = samples[best - 1].steps, z2 = samples[best + 1].steps;
	// The logarithm needs positive values and the slopes need distinct positions. Samples share a
	// position when, for instance, stops are clamped to the end of the travel.
	if (!(samples[best - 1].sharpness > 0) || !(samples[best + 1].sharpness > 0) || !(samples[best].sharpness > 0) ||
	    z0 == z1 || z1 == z2)
		return z1;
	const double y0 = std::log(samples[best - 1].sharpness), y1 = std::log(samples[best].sharpness),
		     y2 = std::log(samples[best + 1].sharpness);
	// The parabola through three points at uneven spacing.
	const double d01 = (y1 - y0) / (z1 - z0), d12 = (y2 - y1) / (z2 - z1);
	const double curvature = (d12 - d01) / (z2 - z0);
	// Written as a negation so that a NaN also falls back to the sharpest position.
	if (!(curvature < 0))
		return z1;
	// For sharpness 1, 4, 2 at steps 0, 10, 20 the slopes of the logarithms are 0.139 and -0.069
	// and the curvature is -0.0104. The vertex is then 5 + 6.67 = 11.67, drawn from 10 towards the
	// sharper neighbour.
	const double vertex = (z0 + z1) / 2 - d01 / (2 * curvature);
	return std::clamp(vertex, z0, z2);
}

/// Measures the frames on a worker thread and hands the figures to the main thread.
class FrameReceiver : public KXCameraKit::CaptureVideoDataOutputSampleBufferDelegate
{
public:
	FrameReceiver(FocusMeasure measure, KXProcessingKit::SharpnessMetric metric,
		      std::function<void(Measurement)> deliver)
		: measure_(std::move(measure)), metric_(metric), deliver_(std::move(deliver))
	{
	}

	/// The output's queue.
	void captureOutputDidOutput(KXCameraKit::CaptureVideoDataOutput &, const KXCameraKit::SampleBufferPtr &frame) override
	{
		const auto &picture = *frame->imageBuffer();
		const KXProcessingKit::ImageView view{ picture.bytes().data(), picture.width(), picture.height(),
						       static_cast<std::ptrdiff_t>(picture.bytesPerRow()),
						       KXProcessingKit::ImageView::PixelFormat::bgra8 };
		Measurement m;
		// A pipeline without a clock gives no capture time: then the frame's arrival, later by the
		// pipeline's latency.
		m.captured = frame->captureTime().value_or(Clock::now());
		const auto sharpness = measure_.sharpness(view, metric_);
		const auto content = measure_.content(view);
		if (!sharpness)
			m.error = sharpness.error();
		else if (!content)
			m.error = content.error();
		else {
			m.sharpness = *sharpness;
			m.hasDetail = content->hasDetail;
			m.noDetailReason = content->reason;
		}
		deliver_(std::move(m));
	}

	// A serial queue measures the frames one after another and keeps that work off the main
	// thread.
	const std::shared_ptr<KXBase::SerialQueue> queue = std::make_shared<KXBase::SerialQueue>("kx.autofocus.measure");

private:
	const FocusMeasure measure_;
	const KXProcessingKit::SharpnessMetric metric_;
	const std::function<void(Measurement)> deliver_;
};

} // namespace

const char *toString(AutofocusResult::Outcome outcome)
{
	// There is no default label, so the compiler can warn when an outcome is added but not handled
	// here.
	switch (outcome) {
	case Outcome::focused:
		return "focused";
	case Outcome::noFocus:
		return "noFocus";
	case Outcome::cancelled:
		return "cancelled";
	case Outcome::failed:
		break;
	}
	return "failed";
}

const char *toString(AutofocusProgress::Phase phase)
{
	switch (phase) {
	case Phase::toSweepStart:
		return "toSweepStart";
	case Phase::sweep:
		return "sweep";
	case Phase::fineSearch:
		return "fineSearch";
	case Phase::toFocus:
		return "toFocus";
	case Phase::returning:
		break;
	}
	return "returning";
}

class Autofocus::Private : public std::enable_shared_from_this<Private>
{
public:
	Private(KXDeviceKit::QD640Ptr stage, std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> output, Options options)
		: stage(std::move(stage)), output(std::move(output)), options(std::move(options))
	{
	}

	/// A move of the drive, and what to do on arrival.
	struct Move {
		std::int64_t target = 0;
		/// Measure the first frame captured after the arrival (a fine-search stop).
		bool measure = false;
	};

	void begin(Completion completion);
	void finish(Outcome outcome, std::string reason);
	void fail(std::string reason) { finish(Outcome::failed, std::move(reason)); }

	void positionReported(std::int64_t steps);
	void frameMeasured(Measurement m);
	void watch();
	void scheduleWatch();

	void moveTo(std::int64_t target, bool measure = false);
	void arrived();
	void startSweep();
	bool peakPassed() const;
	void sweepComplete();
	void planFineSearch(double centre);
	void nextFineMove();
	void fineSearchComplete();
	double positionAt(Clock::time_point time) const;
	void report();

	const KXDeviceKit::QD640Ptr stage;
	const std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> output;
	const Options options;
	ProgressHandler progressHandler;

	// Reports, frames and timer checks can still arrive after a search has ended; their handlers
	// look at this first and ignore them.
	bool running = false;
	Completion completion;
	Phase phase = Phase::toSweepStart;
	// `searchEnded` keeps its zero value until the fine search settles or the sweep finds nothing
	// to focus on.
	Clock::time_point started, searchEnded;
	std::int64_t startSteps = 0, minimumSteps = 0, maximumSteps = 0, sweepLow = 0, sweepHigh = 0;
	std::int64_t fineStepSteps = 1;
	std::int64_t lastSteps = 0;
	Clock::time_point lastReport, lastFrame;
	int framesMeasured = 0;

	// `move` stays set after the arrival, so the drive is under way only while `move` is set and
	// `arrivedAt` is empty.
	std::optional<Move> move;
	std::optional<Clock::time_point> arrivedAt;
	/// The sweep's position reports, from its command to its arrival.
	std::vector<std::pair<Clock::time_point, double>> track;
	std::optional<Clock::time_point> sweepStartedAt;
	std::vector<Sample> sweepSamples, fineSamples;
	std::deque<Move> fineMoves;
	int extensions = 0;
	std::int64_t focusTarget = 0;
	std::string noFocusReason;

	std::shared_ptr<KXDeviceKit::QD640Delegate> listener;
	std::weak_ptr<KXDeviceKit::QD640Delegate> previousDelegate;
	std::shared_ptr<FrameReceiver> receiver;
	std::shared_ptr<KXBase::Timer> watchdog;
};

namespace {

/// The stage's delegate while a search runs: passes everything on to the one it replaced.
class StageListener : public KXDeviceKit::QD640Delegate
{
public:
	StageListener(std::weak_ptr<Autofocus::Private> owner, std::weak_ptr<KXDeviceKit::QD640Delegate> previous,
		      KXDeviceKit::QD640Axis drive)
		: owner_(std::move(owner)), previous_(std::move(previous)), drive_(drive)
	{
	}
	void deviceDidActivate(QD640 &device, bool success) override
	{
		if (auto previous = previous_.lock())
			previous->deviceDidActivate(device, success);
	}
	void deviceDidDeactivate(QD640 &device, bool success) override
	{
		if (auto previous = previous_.lock())
			previous->deviceDidDeactivate(device, success);
	}
	void deviceDidUpdate(QD640 &device, QD640::Attribute attribute) override
	{
		// The search sees the drive's position first, then the replaced delegate gets the update,
		// as it does for any other attribute.
		if (attribute == QD640::Attribute::position(drive_))
			if (auto owner = owner_.lock())
				if (const auto value = device.attributeValue(attribute))
					if (const auto *steps = std::get_if<std::int64_t>(&*value))
						owner->positionReported(*steps);
		if (auto previous = previous_.lock())
			previous->deviceDidUpdate(device, attribute);
	}

private:
	std::weak_ptr<Autofocus::Private> owner_;
	std::weak_ptr<KXDeviceKit::QD640Delegate> previous_;
	KXDeviceKit::QD640Axis drive_;
};

std::optional<std::int64_t> integerAttribute(const QD640 &stage, QD640::Attribute attribute)
{
	// A missing value and one of another type both come back as nullopt, so callers cannot tell
	// them apart.
	const auto value = stage.attributeValue(attribute);
	if (!value)
		return std::nullopt;
	if (const auto *number = std::get_if<std::int64_t>(&*value))
		return *number;
	return std::nullopt;
}

} // namespace

void Autofocus::Private::begin(Completion done)
{
	// Set before the checks below, because finish() ignores calls while nothing runs: a failed
	// check would otherwise never reach the completion.
	running = true;
	completion = std::move(done);
	started = Clock::now();
	searchEnded = {};
	framesMeasured = 0;
	move.reset();
	arrivedAt.reset();
	track.clear();
	sweepStartedAt.reset();
	sweepSamples.clear();
	fineSamples.clear();
	fineMoves.clear();
	extensions = 0;

	using KXDeviceKit::QD640Axis;
	const QD640Axis drive = options.drive;
	if (drive != QD640Axis::lens && drive != QD640Axis::sens && drive != QD640Axis::tune)
		return fail(text("the %s axis is not a z drive that takes a position", name(drive).c_str()));
	// The negated comparisons also refuse NaN. Three points are the least that can give a peak a
	// neighbour on both sides.
	if (!(options.micrometresPerStep > 0) || !(options.depthOfField > 0) || !(options.range > 0) ||
	    !(options.fineStep > 0) || options.finePoints < 3 || !(options.stageTimeout > 0) || !(options.frameTimeout > 0))
		return fail("the autofocus options are out of range");
	if (!stage || !output)
		return fail("no stage or no camera output");
	if (!stage->isActive())
		return fail("the stage is not active");
	const auto position = integerAttribute(*stage, QD640::Attribute::position(drive));
	if (!position)
		return fail(text("the stage has not reported the position of its %s drive", name(drive).c_str()));
	startSteps = lastSteps = *position;
	// A limit the stage has not given is taken as the end of the 32-bit range.
	minimumSteps = integerAttribute(*stage, QD640::Attribute::minPosition(drive)).value_or(INT32_MIN);
	maximumSteps = integerAttribute(*stage, QD640::Attribute::maxPosition(drive)).value_or(INT32_MAX);
	// With 0.1 µm per step, a depth of field of 2 µm and a range of 5, one depth of field is 20
	// steps and the sweep reaches 100 steps to either side. A fine step of 0.5 is then 10 steps.
	const double dofSteps = options.depthOfField / options.micrometresPerStep;
	const auto reach = static_cast<std::int64_t>(std::ceil(options.range * dofSteps));
	// std::clamp needs a low bound no higher than the high one. The max() keeps that true even
	// when the reported limits are the wrong way round.
	sweepLow = std::clamp(startSteps - reach, minimumSteps, std::max(minimumSteps, maximumSteps));
	sweepHigh = std::clamp(startSteps + reach, minimumSteps, std::max(minimumSteps, maximumSteps));
	// At least one step, or the fine stops would all fall on the same position.
	fineStepSteps = std::max<std::int64_t>(1, std::llround(options.fineStep * dofSteps));

	std::weak_ptr<Private> weak = weak_from_this();
	previousDelegate = stage->delegate();
	listener = std::make_shared<StageListener>(weak, previousDelegate, drive);
	stage->setDelegate(listener);
	// The receiver works on its own queue, so its figures are posted to the main queue. The
	// closures hold weak references because this object owns the receiver.
	receiver = std::make_shared<FrameReceiver>(FocusMeasure(options.measure), options.metric, [weak](Measurement m) {
		KXBase::MainQueue::async([weak, m = std::move(m)]() mutable {
			if (auto self = weak.lock())
				self->frameMeasured(std::move(m));
		});
	});
	output->setSampleBufferDelegate(receiver, receiver->queue);
	// Both silence clocks start now, so times left from an earlier search cannot trip the first
	// check.
	lastReport = lastFrame = Clock::now();
	scheduleWatch();
	Log::info(logCategory, text("searching %s from %lld to %lld steps around %lld", name(drive).c_str(),
				    static_cast<long long>(sweepLow), static_cast<long long>(sweepHigh),
				    static_cast<long long>(startSteps)));
	phase = Phase::toSweepStart;
	report();
	moveTo(sweepLow);
}

void Autofocus::Private::finish(Outcome outcome, std::string reason)
{
	if (!running)
		return;
	// Cleared first, so a call that comes back in from the steps below finds the search over and
	// returns.
	running = false;
	if (watchdog)
		watchdog->invalidate();
	watchdog.reset();
	if (output)
		output->setSampleBufferDelegate({}, nullptr);
	if (stage && listener) {
		// Put back the delegate found, unless someone replaced ours meanwhile.
		if (stage->delegate().lock() == listener)
			stage->setDelegate(previousDelegate);
	}
	listener.reset();
	receiver.reset();
	// A search that found focus, or found nothing, ends with the drive at rest on its target.
	// These two outcomes can come in mid-travel, so the drive is told to stop.
	if ((outcome == Outcome::cancelled || outcome == Outcome::failed) && move && stage && stage->isActive())
		stage->performAction(QD640::Action::stop(options.drive));
	move.reset();

	AutofocusResult result;
	result.outcome = outcome;
	result.reason = std::move(reason);
	result.startSteps = startSteps;
	if (outcome == Outcome::focused)
		result.focusSteps = focusTarget;
	// This is the sharpness of the best measured stop. The fitted focus may lie between stops and
	// is not measured again.
	const auto best = std::max_element(fineSamples.begin(), fineSamples.end(),
					   [](const Sample &a, const Sample &b) { return a.sharpness < b.sharpness; });
	result.sharpness = best != fineSamples.end() ? best->sharpness : 0;
	result.framesMeasured = framesMeasured;
	const auto now = Clock::now();
	result.seconds = seconds(now - started);
	// Leaves out the travel to the focus or back to the start. A search that ended before reaching
	// that point has no end time, and both durations agree.
	result.searchSeconds = seconds((searchEnded == Clock::time_point{} ? now : searchEnded) - started);
	Log::info(logCategory, text("%s after %.3f s (%d frames)%s%s", toString(outcome), result.seconds, framesMeasured,
				    result.reason.empty() ? "" : ": ", result.reason.c_str()));
	if (auto done = std::move(completion)) {
		// A moved-from std::function holds an unspecified value, so it is emptied by hand. The
		// call is posted, so a completion that starts another search does so after this one has
		// unwound.
		completion = {};
		KXBase::MainQueue::async([done = std::move(done), result = std::move(result)] { done(result); });
	}
}

void Autofocus::Private::report()
{
	if (!progressHandler)
		return;
	AutofocusProgress progress;
	progress.phase = phase;
	progress.steps = lastSteps;
	progress.framesMeasured = framesMeasured;
	// At least 1, as the sweep's two ends coincide when the limits leave no room to move.
	const double span = std::max<double>(1, static_cast<double>(sweepHigh - sweepLow));
	switch (phase) {
	case Phase::toSweepStart:
		progress.fraction = 0.05;
		break;
	case Phase::sweep:
		// A drive 50 steps into a 200-step sweep gives 0.1 + 0.5 * 0.25 = 0.225.
		progress.fraction = 0.1 + 0.5 * std::clamp((static_cast<double>(lastSteps - sweepLow)) / span, 0.0, 1.0);
		break;
	case Phase::fineSearch:
		// Extra stops beyond an end can raise the count above finePoints, so the share is capped
		// and the fraction stays at 0.9 or below.
		progress.fraction =
			0.6 + 0.3 * std::min(1.0, static_cast<double>(fineSamples.size()) / options.finePoints);
		break;
	case Phase::toFocus:
	case Phase::returning:
		progress.fraction = 0.95;
		break;
	}
	progressHandler(progress);
}

void Autofocus::Private::moveTo(std::int64_t target, bool measure)
{
	target = std::clamp(target, minimumSteps, std::max(minimumSteps, maximumSteps));
	// A sweep cut short turns the drive while it moves: then a report will come.
	const bool stillMoving = move && !arrivedAt;
	move = Move{ target, measure };
	arrivedAt.reset();
	lastReport = Clock::now();
	if (target == lastSteps && !stillMoving) {
		// No move, so no report will come: arrive on the next turn of the loop.
		KXBase::MainQueue::async([weak = weak_from_this(), target] {
			// The target is compared because another move may have replaced this one before the
			// block runs.
			if (auto self = weak.lock(); self && self->running && self->move && self->move->target == target &&
						     !self->arrivedAt)
				self->arrived();
		});
		return;
	}
	stage->performAction(QD640::Action::setPosition(options.drive, target));
}

void Autofocus::Private::positionReported(std::int64_t steps)
{
	if (!running)
		return;
	const auto now = Clock::now();
	lastSteps = steps;
	lastReport = now;
	// The arrival's own report is still added, since `arrivedAt` is set only further down. It
	// gives the track its last point.
	if (phase == Phase::sweep && sweepStartedAt && !arrivedAt)
		track.emplace_back(now, static_cast<double>(steps));
	// Only a report of exactly the target counts as an arrival. Without one, the watchdog fails
	// the search once reports have been silent for stageTimeout.
	if (move && !arrivedAt && steps == move->target)
		arrived();
	else if (phase == Phase::sweep)
		report();
}

void Autofocus::Private::arrived()
{
	arrivedAt = Clock::now();
	switch (phase) {
	case Phase::toSweepStart:
		return startSweep();
	case Phase::sweep:
		// The last frames of the sweep are still on their way: wait for one captured after now.
		return;
	case Phase::fineSearch:
		// An unmeasured stop is there just to set the direction of approach, so the next move
		// follows at once.
		if (!move->measure)
			return nextFineMove();
		return; // the next frame captured after the arrival is this stop's
	case Phase::toFocus:
		// The first arrival of this phase may be one fine step below the focus, and the last
		// stretch then goes up from there.
		if (lastSteps != focusTarget)
			return moveTo(focusTarget);
		return finish(Outcome::focused, {});
	case Phase::returning:
		return finish(Outcome::noFocus, std::move(noFocusReason));
	}
}

void Autofocus::Private::startSweep()
{
	phase = Phase::sweep;
	const auto now = Clock::now();
	sweepStartedAt = now;
	// The resting position opens the track, so positionAt() has an entry to work with before the
	// first report of the sweep.
	track.assign(1, { now, static_cast<double>(lastSteps) });
	report();
	moveTo(sweepHigh);
}

double Autofocus::Private::positionAt(Clock::time_point time) const
{
	// Outside the reported times the nearest end is used, without extrapolating. Past these two
	// checks `time` lies strictly inside the track, so lower_bound finds an entry that has another
	// before it.
	if (time <= track.front().first)
		return track.front().second;
	if (time >= track.back().first)
		return track.back().second;
	const auto after = std::lower_bound(track.begin(), track.end(), time,
					    [](const auto &entry, Clock::time_point t) { return entry.first < t; });
	const auto before = std::prev(after);
	const double span = seconds(after->first - before->first);
	if (!(span > 0))
		return after->second;
	// With reports of 100 steps at 0 s and 200 steps at 0.1 s, a frame captured at 0.025 s is
	// placed at 125.
	const double share = seconds(time - before->first) / span;
	return before->second + share * (after->second - before->second);
}

void Autofocus::Private::frameMeasured(Measurement m)
{
	if (!running)
		return;
	// Frames count as a sign of life in every phase, including those whose figures are not used.
	lastFrame = Clock::now();
	if (!m.error.empty())
		return fail("a frame cannot be measured: " + m.error);
	++framesMeasured;
	switch (phase) {
	case Phase::toSweepStart:
		// Frames at rest at the sweep's start count as its first samples.
		return;
	case Phase::sweep:
		if (!sweepStartedAt)
			return;
		// A frame captured before the sweep began may arrive late, and the track does not cover
		// the time it was taken.
		if (m.captured >= *sweepStartedAt)
			sweepSamples.push_back(Sample{ positionAt(m.captured), m.sharpness, m.hasDetail, m.noDetailReason });
		report();
		if ((arrivedAt && m.captured > *arrivedAt) || peakPassed())
			sweepComplete();
		return;
	case Phase::fineSearch:
		// A frame captured before the arrival may show the drive in motion, so the stop waits for
		// a later one. The sample takes the move's target as its position, as the drive has
		// reported being there.
		if (move && move->measure && arrivedAt && m.captured > *arrivedAt) {
			fineSamples.push_back(Sample{ static_cast<double>(move->target), m.sharpness, m.hasDetail, {} });
			report();
			nextFineMove();
		}
		return;
	case Phase::toFocus:
	case Phase::returning:
		return;
	}
}

/// Whether the sweep has gone far enough past a peak with detail that the rest of it cannot
/// hold a sharper one: the last frames, all after the sharpest, below halfway from the lowest
/// value seen to the sharpest.
bool Autofocus::Private::peakPassed() const
{
	constexpr std::size_t fallingFrames = 2;
	if (sweepSamples.size() < fallingFrames + 2)
		return false;
	const auto sharpest = std::max_element(sweepSamples.begin(), sweepSamples.end(),
					       [](const Sample &a, const Sample &b) { return a.sharpness < b.sharpness; });
	// When the first sample is the sharpest, no rise has been seen yet, so the sweep goes on.
	if (!sharpest->hasDetail || sharpest == sweepSamples.begin() ||
	    static_cast<std::size_t>(sweepSamples.end() - sharpest) <= fallingFrames)
		return false;
	const double lowest = std::min_element(sweepSamples.begin(), sweepSamples.end(),
					       [](const Sample &a, const Sample &b) { return a.sharpness < b.sharpness; })
				      ->sharpness;
	// For 2, 4, 10, 5, 5 halfway is 6 and both last frames lie below it, so the sweep ends early.
	// Had the last value been 7, it would have gone on.
	const double halfway = (lowest + sharpest->sharpness) / 2;
	return std::all_of(sweepSamples.end() - fallingFrames, sweepSamples.end(),
			   [&](const Sample &sample) { return sample.sharpness < halfway; });
}

void Autofocus::Private::sweepComplete()
{
	if (sweepSamples.size() < 3)
		return fail(text("the camera gave only %zu frames during the sweep", sweepSamples.size()));
	const auto sharpest = std::max_element(sweepSamples.begin(), sweepSamples.end(),
					       [](const Sample &a, const Sample &b) { return a.sharpness < b.sharpness; });
	// If even the sharpest frame has no detail, there is no peak to refine. The drive goes back
	// first, and its arrival ends the search with the reason kept here.
	if (!sharpest->hasDetail) {
		const double low = static_cast<double>(startSteps - sweepLow) * options.micrometresPerStep;
		const double high = static_cast<double>(sweepHigh - startSteps) * options.micrometresPerStep;
		noFocusReason = text("nothing to focus on from %.0f µm below the start to %.0f µm above it: at the "
				     "sharpest frame, %s",
				     low, high, sharpest->noDetailReason.c_str());
		searchEnded = Clock::now();
		phase = Phase::returning;
		report();
		return moveTo(startSteps);
	}
	std::size_t best = 0;
	planFineSearch(gaussianPeak(sweepSamples, best));
}

void Autofocus::Private::planFineSearch(double centre)
{
	phase = Phase::fineSearch;
	report();
	const auto middle = std::llround(centre);
	const int below = (options.finePoints - 1) / 2;
	// Five points 10 steps apart around 100 give stops at 80, 90, 100, 110 and 120, after an
	// unmeasured one at 70. An even count puts the extra stop above the middle. moveTo() clamps
	// stops beyond the travel, so some may repeat a position.
	const std::int64_t first = middle - below * fineStepSteps;
	// An approach from below, unmeasured, so every stop is reached upwards.
	fineMoves.push_back(Move{ first - fineStepSteps, false });
	for (int i = 0; i < options.finePoints; ++i)
		fineMoves.push_back(Move{ first + i * fineStepSteps, true });
	nextFineMove();
}

void Autofocus::Private::nextFineMove()
{
	if (fineMoves.empty())
		return fineSearchComplete();
	const Move next = fineMoves.front();
	fineMoves.pop_front();
	moveTo(next.target, next.measure);
}

void Autofocus::Private::fineSearchComplete()
{
	std::size_t best = 0;
	const double peak = gaussianPeak(fineSamples, best);
	std::vector<double> positions;
	for (const Sample &sample : fineSamples)
		positions.push_back(sample.steps);
	// Sorted by position as in gaussianPeak(), so `best` can be compared with the ends of this
	// list.
	std::sort(positions.begin(), positions.end());
	// A sharpest stop at an end may mean the peak lies beyond it, so the search goes one stop
	// further that way unless the drive is at its limit. Once the extensions are used up, the end
	// stop itself becomes the focus.
	const bool atTop = best + 1 == positions.size() && positions.back() < static_cast<double>(maximumSteps);
	const bool atBottom = best == 0 && positions.front() > static_cast<double>(minimumSteps);
	if ((atTop || atBottom) && extensions < maximumExtensions) {
		++extensions;
		if (atTop) {
			fineMoves.push_back(Move{ static_cast<std::int64_t>(positions.back()) + fineStepSteps, true });
		} else {
			// With the lowest stop at 80 and steps of 10, the new stop is 70, reached upwards from
			// an unmeasured 60.
			const auto lower = static_cast<std::int64_t>(positions.front()) - fineStepSteps;
			fineMoves.push_back(Move{ lower - fineStepSteps, false });
			fineMoves.push_back(Move{ lower, true });
		}
		return nextFineMove();
	}
	searchEnded = Clock::now();
	focusTarget = std::clamp<std::int64_t>(std::llround(peak), minimumSteps, std::max(minimumSteps, maximumSteps));
	phase = Phase::toFocus;
	report();
	// Approached upwards, as the stops were.
	if (focusTarget < lastSteps)
		return moveTo(focusTarget - fineStepSteps);
	moveTo(focusTarget);
}

void Autofocus::Private::watch()
{
	if (!running)
		return;
	const auto now = Clock::now();
	if (!stage->connection() || !stage->connection()->isOpen())
		return fail("the stage was lost: its port closed");
	if (!stage->isActive())
		return fail("the stage was lost: it is no longer active");
	// A stage at rest need not report, so its silence counts only during a move.
	if (move && !arrivedAt && seconds(now - lastReport) > options.stageTimeout)
		return fail(text("the stage was lost: no position report for %.1f s while its %s drive moved to %lld",
				 seconds(now - lastReport), name(options.drive).c_str(),
				 static_cast<long long>(move->target)));
	if (seconds(now - lastFrame) > options.frameTimeout)
		return fail(text("the camera was lost: no frame for %.1f s", seconds(now - lastFrame)));
	// Reached only when no check failed, so a finished search arms no further timer.
	scheduleWatch();
}

void Autofocus::Private::scheduleWatch()
{
	// A one-shot timer is spent once it fired: a new one for every check.
	watchdog = KXBase::Timer::scheduledTimer(watchInterval, [weak = weak_from_this()](KXBase::Timer &) {
		if (auto self = weak.lock())
			self->watch();
	});
}

Autofocus::Autofocus(KXDeviceKit::QD640Ptr stage, std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> frames,
		     Options options)
	: d_(std::make_shared<Private>(std::move(stage), std::move(frames), std::move(options)))
{
}

Autofocus::~Autofocus()
{
	// The completion is dropped first, so destruction calls nobody back for the running search. A
	// completion that finish() posted earlier still runs.
	if (d_->running) {
		d_->completion = {};
		d_->finish(Outcome::cancelled, "the autofocus was destroyed");
	}
}

const Autofocus::Options &Autofocus::options() const { return d_->options; }

void Autofocus::setProgressHandler(ProgressHandler handler)
{
	KX_ASSERT_MAIN_THREAD();
	d_->progressHandler = std::move(handler);
}

// False means a search is already running and the new completion is not kept. Bad options or an
// inactive stage still return true and come back through the completion as a failed result.
bool Autofocus::start(Completion completion)
{
	KX_ASSERT_MAIN_THREAD();
	if (d_->running)
		return false;
	d_->begin(std::move(completion));
	return true;
}

// Does nothing when no search runs, as finish() returns early. Otherwise the cancelled result
// reaches the completion later, on the main queue.
void Autofocus::cancel()
{
	KX_ASSERT_MAIN_THREAD();
	d_->finish(Outcome::cancelled, "cancelled");
}

bool Autofocus::isRunning() const
{
	KX_ASSERT_MAIN_THREAD();
	return d_->running;
}

} // namespace KXAcquisitionKit
