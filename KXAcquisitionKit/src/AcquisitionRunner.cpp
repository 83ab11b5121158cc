/*
 * Runs a plan frame by frame as a chain of callbacks: next() takes the step at index, waits for
 * its slot or for room in the saver, and then a move, an autofocus where one is due and a capture
 * lead back to next(). start() checks the plan, opens the dataset and lays out the steps
 * beforehand. Errors, cancel() and the last frame meet in end(), which closes the dataset, goes on
 * to the steps afterwards if the run completed, and has the ended event posted. The callbacks
 * share Private's state, hold it weakly, and those of the acquisition itself drop out once
 * generation has moved on.
 */
#include <KXAcquisitionKit/AcquisitionRunner.h>

#include "PlaneSaver.h"

#include <KXAcquisitionKit/PlanValidator.h>

#include "Log.h"
#include <KXBase/MainQueue.h>
#include <KXBase/Timer.h>

#include <KXMediaKit/ImageScale.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

namespace KXAcquisitionKit {

namespace {

constexpr std::string_view logCategory = "AcquisitionRunner";

using Event = AcquisitionEvent;
using Axis = AcquisitionPlan::Axis;

// The steady clock never jumps with the system's time, so slots and lateness stay right when that
// is set. Its epoch is arbitrary: only differences of these values mean anything.
double steadySeconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// One frame of the run, in the plan's order.
struct Step {
	std::int64_t timePoint = 0, position = 0, zoom = 0, plane = 0;
	/// The first frame of a time point, and the first of a series of time points.
	bool startsTimePoint = false;
	// With time outermost this is the very first frame alone. With position outside time, each
	// position runs its own series, and its slots count from that series' start.
	bool startsSeries = false;
};

// An axis's fixed place in the sizes and index arrays (time, position, zoom, focus), whatever its
// depth in the plan's loops.
std::size_t slotOf(Axis axis)
{
	return static_cast<std::size_t>(axis);
}

// Lays out the run as a flat list, so that the runner needs just one index. Expects sizes of at
// least 1, because a step is pushed before any size is looked at. With time outermost, 2 time
// points, 1 position, 1 zoom and 3 planes give 6 steps, with time points starting at steps 0 and
// 3.
std::vector<Step> stepsOf(const AcquisitionPlan &plan, const PlanValidator::Estimate &estimate)
{
	const std::array<std::int64_t, 4> sizes{ estimate.timePoints, estimate.positions, estimate.zoomPositions,
						 estimate.focusPlanes };
	std::vector<Step> steps;
	steps.reserve(std::size_t(estimate.frames));
	std::array<std::int64_t, 4> index{};
	std::size_t timeDepth = 0;
	for (std::size_t i = 0; i < plan.axisOrder.size(); ++i)
		if (plan.axisOrder[i] == Axis::time)
			timeDepth = i;
	// Odometer over the four loops, outermost first.
	for (;;) {
		Step step{ index[slotOf(Axis::time)], index[slotOf(Axis::position)], index[slotOf(Axis::zoom)],
			   index[slotOf(Axis::focus)] };
		// A time point starts when every loop inside time is at 0.
		bool innerAtStart = true;
		// Loops outside time do not count: with the order position, time, focus, a time point
		// starts at plane 0 of any position.
		for (std::size_t depth = timeDepth + 1; depth < plan.axisOrder.size(); ++depth)
			innerAtStart = innerAtStart && index[slotOf(plan.axisOrder[depth])] == 0;
		step.startsTimePoint = innerAtStart;
		step.startsSeries = innerAtStart && step.timePoint == 0;
		steps.push_back(step);
		std::size_t depth = plan.axisOrder.size();
		// Advances the innermost loop; one that reaches its size returns to 0 and carries to the
		// next loop outwards.
		while (depth-- > 0) {
			const std::size_t slot = slotOf(plan.axisOrder[depth]);
			if (++index[slot] < sizes[slot])
				break;
			index[slot] = 0;
		}
		// When the outermost loop carries too, the while ends without a break and its last
		// decrement wraps depth from 0 to the largest size_t: every combination has been listed.
		if (depth == std::size_t(-1))
			break;
	}
	return steps;
}

} // namespace

// Held by a shared_ptr so that callbacks can take a weak one: a device, timer or saver that
// answers after the runner is gone finds nothing to lock and does nothing.
class AcquisitionRunner::Private : public std::enable_shared_from_this<Private>
{
public:
	Private(AcquisitionPlan plan, StationFigures station, std::shared_ptr<AcquisitionDevices> devices, Options options)
		: plan(std::move(plan)), station(std::move(station)), devices(std::move(devices)), options(std::move(options))
	{
	}

	// Stamps the fields common to all events, so callers fill in just what is special to theirs.
	// The handler runs synchronously and may call pause() or cancel(), so the state can differ
	// once this returns.
	void emit(Event event)
	{
		event.elapsed = steadySeconds() - startTime;
		event.path = datasetPath;
		event.framesPlanned = std::ssize(steps);
		event.framesSaved = framesSaved;
		if (handler)
			handler(event);
	}

	// Needs an index below steps.size(); events without a step, such as paused or ended, are built
	// by hand.
	Event eventAt(Event::Kind kind, std::size_t index) const
	{
		Event event;
		event.kind = kind;
		event.frame = std::int64_t(index);
		const Step &step = steps[index];
		event.timePoint = step.timePoint;
		event.position = step.position;
		event.zoom = step.zoom;
		event.plane = step.plane;
		return event;
	}

	void next();
	void beginTimePoint();
	void move();
	void focusHere();
	void capture();
	void saved(std::int64_t frame, const std::optional<std::string> &failure);
	void end(Event::EndReason reason, std::string message);
	void closeAndReport();
	void runAfterwards(std::size_t index);
	void finishEnd();

	// Slots are counted from the series' start, not from the previous time point, so one late time
	// point does not push back the rest. With a series started at 100 s and an interval of 10 s,
	// time point 3 is due at 130 s. Without a time axis the slot is the series' start itself, and
	// nothing waits.
	double slotOf(const Step &step) const
	{
		return seriesStart + double(step.timePoint) * (plan.time ? plan.time->interval : 0);
	}

	AcquisitionPlan plan;
	StationFigures station;
	std::shared_ptr<AcquisitionDevices> devices;
	Options options;
	EventHandler handler;
	AutofocusStep autofocus;
	std::map<AcquisitionPlan::AfterwardsStep, AfterwardsStepFunction> afterwards;

	PlanValidator::Report report;
	std::vector<Step> steps;
	std::vector<double> focusOffsets;
	/// The focus drive's place of each position, before its offsets (the start's, or autofocus').
	std::vector<std::optional<double>> positionFocus;
	// Where the focus drive stood at start(), the base for positions when neither the plan nor an
	// autofocus gives one.
	std::optional<double> startFocus;
	/// The focus the autofocus last found (the start's before), kept where it finds none.
	std::optional<double> lastGoodFocus;
	/// The step that works now (an autofocus, a step afterwards), told of a cancel.
	std::shared_ptr<Cancellation> stepCancellation;
	// Tells cancel() that the dataset is already closed and that a step afterwards is what can
	// still be stopped.
	bool inAfterwards = false;
	std::unique_ptr<PlaneSaver> saver;
	std::string datasetPath;
	State state = State::idle;
	// Set by end() and possibly changed while the run winds down, so the public endReason()
	// withholds it until the state is ended.
	std::optional<Event::EndReason> endReason;
	std::string endMessage;
	double startTime = 0;
	double seriesStart = 0;
	// The step to take next, or the one being worked on. It moves on after its plane is handed to
	// the saver, or past a skipped time point.
	std::size_t index = 0;
	/// The last place each device was sent, to move only what changes.
	std::optional<std::int64_t> lastPosition, lastZoom, lastPlane;
	// Set only once a move has succeeded; reset after an autofocus, which may have moved the
	// drive, so that the next move sends the focus again.
	std::optional<double> lastFocus;
	// The place reported by the last finished move, or read at start(); captured frames are
	// labelled with it.
	AcquisitionDevices::Place place;
	std::int64_t framesSaved = 0;
	/// Something runs now (a move, a wait, a capture) that will call next() when done.
	bool busy = false;
	/// Waiting for the saver to have room.
	bool waitingForRoom = false;
	// A wish that next() grants between frames, so that a frame under way is finished first.
	bool pauseRequested = false;
	// True from the first call of end() onwards, while state still reads running or paused until
	// the ended event is due.
	bool ending = false;
	std::shared_ptr<KXBase::Timer> slotTimer;
	// Raised to disown the callbacks under way: each keeps the value it was started with and
	// returns if it no longer matches.
	std::uint64_t generation = 0;
};

// The one place where the run decides what comes next. The order of the checks matters: a pause
// wins over completion, so a pause asked for during the last frame holds the run open until
// resume().
void AcquisitionRunner::Private::next()
{
	if (ending || state != State::running)
		return;
	if (pauseRequested) {
		pauseRequested = false;
		state = State::paused;
		Event event;
		event.kind = Event::Kind::paused;
		event.frame = std::int64_t(index);
		if (saver)
			saver->note({ "paused at " + std::to_string(steadySeconds() - startTime) + " s", "frame " + std::to_string(index) });
		emit(event);
		return;
	}
	if (index >= steps.size()) {
		end(Event::EndReason::completed, "");
		return;
	}
	// Holds the run back while the saver's queue is full, before anything moves. saved() calls
	// next() again when a plane has been written and there is room.
	if (!saver->hasRoom()) {
		waitingForRoom = true;
		return;
	}
	const Step &step = steps[index];
	if (!step.startsTimePoint) {
		move();
		return;
	}
	const double now = steadySeconds();
	// The first series counts from the run's start, later ones from the moment they are reached:
	// the time spent on earlier positions must not make them late.
	if (step.startsSeries)
		seriesStart = step.timePoint == 0 && index == 0 ? startTime : now;
	const double slot = slotOf(step);
	// Early for the slot: a timer goes on from here. busy together with a valid slotTimer is how
	// pause() recognises this wait, the one it can cut short.
	if (now < slot) {
		busy = true;
		const auto weak = weak_from_this();
		const std::uint64_t expected = generation;
		slotTimer = KXBase::Timer::scheduledTimer(slot - now, [weak, expected](KXBase::Timer &) {
			if (auto self = weak.lock(); self && self->generation == expected) {
				self->busy = false;
				self->beginTimePoint();
			}
		});
		return;
	}
	beginTimePoint();
}

// Reached straight from next() or from the slot timer, possibly long after next() made its checks,
// hence the same checks again.
void AcquisitionRunner::Private::beginTimePoint()
{
	if (ending || state != State::running)
		return;
	if (pauseRequested) {
		next();
		return;
	}
	const Step &step = steps[index];
	if (!step.startsTimePoint) {
		move();
		return;
	}
	const double slot = slotOf(step);
	// With a slot at 120 s and the clock at 123.5 s the lateness is 3.5 s; it is reported as late
	// or skipped only beyond lateTolerance.
	const double lateness = steadySeconds() - slot;
	if (plan.time && lateness > options.lateTolerance) {
		const bool skip = options.overrunPolicy == OverrunPolicy::skip;
		Event event = eventAt(skip ? Event::Kind::skipped : Event::Kind::late, index);
		event.slot = slot - startTime;
		event.lateness = lateness;
		saver->note({ "t" + std::to_string(step.timePoint) + (step.position > 0 && plan.axisOrder[0] != Axis::time ? "p" + std::to_string(step.position) : ""),
			      std::string(skip ? "skipped" : "late") + ", " + std::to_string(lateness) + " s after its slot" });
		emit(event);
		// Skipped frames stay in steps, so framesPlanned still counts them and later frames keep
		// their numbers. next() then judges the following time point by its own slot, so several
		// can be skipped in a row.
		if (skip) {
			// Leave out every frame of this time point.
			do
				++index;
			while (index < steps.size() && !steps[index].startsTimePoint);
			next();
			return;
		}
	}
	if (plan.time) {
		Event started = eventAt(Event::Kind::started, index);
		started.slot = slot - startTime;
		started.lateness = lateness;
		emit(started);
	}
	move();
}

// Builds a target from what differs from the last place and leaves out the rest, then goes on to
// the autofocus or the capture. Runs a second time for the same step after an autofocus when the
// plan has focus steps.
void AcquisitionRunner::Private::move()
{
	const Step &step = steps[index];
	AcquisitionDevices::Target target;
	const bool movesStage = !report.positions.empty() && !std::holds_alternative<std::monostate>(plan.positions);
	const bool newPosition = lastPosition != step.position;
	// A z given with the position replaces any focus found there earlier, so each visit starts
	// from the plan's figure.
	if (movesStage && newPosition) {
		const auto &position = report.positions[std::size_t(step.position)];
		target.x = position.x;
		target.y = position.y;
		if (position.z)
			positionFocus[std::size_t(step.position)] = *position.z;
	}
	// The autofocus of a new position runs once the stage is there, before the focus offsets.
	const bool focusFirst = plan.autofocus == AcquisitionPlan::Autofocus::perPosition && newPosition;
	if (plan.focus) {
		// A position not yet focused starts from the last focus found, where a tilted or
		// uneven slide is nearest its own, and the autofocus starts from there too.
		const double base = positionFocus[std::size_t(step.position)].value_or(lastGoodFocus.value_or(startFocus.value_or(0)));
		const double focus = base + (focusFirst ? 0 : focusOffsets[std::size_t(step.plane)]);
		// An exact comparison is enough: the same base and offset give the same double again, and
		// a needless move costs the drive's settle time.
		if (lastFocus != focus) {
			target.focusDrive = plan.focus->drive;
			target.focus = focus;
		}
	}
	if (!plan.zoomPositions.empty()) {
		const std::int64_t zoom = plan.zoomPositions[std::size_t(step.zoom)];
		if (lastZoom != zoom)
			target.zoom = zoom;
	}
	// x stands for y as well, as the two are set together.
	const bool moves = target.x || target.focus || target.zoom;
	// Set before the move ends, unlike lastFocus and lastZoom. When focusHere() calls move()
	// again, the position is no longer new, so the autofocus does not run twice.
	lastPosition = step.position;
	if (!moves) {
		if (focusFirst)
			focusHere();
		else
			capture();
		return;
	}
	busy = true;
	const auto weak = weak_from_this();
	const std::uint64_t expected = generation;
	devices->moveTo(target, [weak, expected, target, focusFirst](KXBase::Result<AcquisitionDevices::Place, std::string> placed) {
		auto self = weak.lock();
		if (!self || self->generation != expected)
			return;
		self->busy = false;
		if (!placed) {
			self->end(Event::EndReason::deviceLost, placed.error());
			return;
		}
		self->place = *placed;
		if (target.focus)
			self->lastFocus = target.focus;
		if (target.zoom)
			self->lastZoom = target.zoom;
		Event event = self->eventAt(Event::Kind::moved, self->index);
		event.x = placed->x;
		event.y = placed->y;
		event.z = placed->focus;
		self->emit(event);
		// The handler may have cancelled on the moved event; going on would start a capture in a
		// run that is closing.
		if (self->ending)
			return;
		if (focusFirst)
			self->focusHere();
		else
			self->capture();
	});
}

// Runs the autofocus step at the position just reached. Its answer is one of three: an error, a
// focus, or success without a value, which leaves the recorded focus as it was and sends no event.
void AcquisitionRunner::Private::focusHere()
{
	const Step &step = steps[index];
	busy = true;
	const auto weak = weak_from_this();
	const std::uint64_t expected = generation;
	// Made anew for each autofocus, since a Cancellation stays cancelled for good. end() takes it
	// out of stepCancellation and cancels it.
	stepCancellation = std::make_shared<Cancellation>();
	AutofocusRequest request{ step.position, devices->place(plan.focus ? std::optional(plan.focus->drive) : std::nullopt),
				  stepCancellation };
	autofocus(request, [weak, expected](KXBase::Result<std::optional<double>, std::string> found) {
		auto self = weak.lock();
		if (!self || self->generation != expected)
			return;
		self->busy = false;
		self->stepCancellation.reset();
		const Step &here = self->steps[self->index];
		if (!found) {
			// A failure ends the run or falls back to the last focus found, as the options say.
			if (self->options.autofocusFailure == AutofocusFailurePolicy::endRun) {
				self->end(Event::EndReason::autofocusFailed, found.error());
				return;
			}
			// The position is taken at the last focus found; the dataset says so.
			Event event = self->eventAt(Event::Kind::unfocused, self->index);
			event.z = self->lastGoodFocus;
			event.message = found.error();
			self->emit(event);
			const std::string kept = self->lastGoodFocus ? std::to_string(*self->lastGoodFocus) + " µm" : "where it was";
			self->saver->note({ "autofocus t" + std::to_string(here.timePoint) + "p" + std::to_string(here.position),
					    found.error() + "; the focus kept at " + kept });
			self->positionFocus[std::size_t(here.position)] = self->lastGoodFocus;
		} else if (*found) {
			// Kept twice: for this position's next visit, and as the starting point of positions
			// not yet focused.
			self->positionFocus[std::size_t(here.position)] = **found;
			self->lastGoodFocus = **found;
			Event event = self->eventAt(Event::Kind::focused, self->index);
			event.z = **found;
			self->emit(event);
		}
		// With a focus found at 50 µm and offsets starting at -4 µm, the second move() takes plane
		// 0 to 46 µm. A plan without focus steps has no offsets to apply, so the frame is taken
		// where the autofocus left the drive.
		if (self->plan.focus) {
			// The offsets follow from the focus found (or kept): move again to the plane.
			self->lastFocus.reset();
			self->lastPosition = here.position;
			self->move();
			return;
		}
		self->capture();
	});
}

// Takes the frame of the current step and hands it to the saver. A camera error or a frame of the
// wrong size ends the run as cameraLost.
void AcquisitionRunner::Private::capture()
{
	if (ending || state == State::ended)
		return;
	busy = true;
	const auto weak = weak_from_this();
	const std::uint64_t expected = generation;
	devices->captureFrame([weak, expected](KXBase::Result<AcquisitionDevices::Frame, std::string> taken) {
		auto self = weak.lock();
		if (!self || self->generation != expected)
			return;
		self->busy = false;
		if (!taken) {
			self->end(Event::EndReason::cameraLost, taken.error());
			return;
		}
		const std::size_t frame = self->index;
		const Step &step = self->steps[frame];
		Event event = self->eventAt(Event::Kind::captured, frame);
		// startTime comes from the steady clock, so the camera's timestamps have to be on that
		// clock too for the difference to mean anything.
		event.frameTime = taken->timestamp - self->startTime;
		event.x = self->place.x;
		event.y = self->place.y;
		event.z = self->place.focus;
		self->emit(event);

		PlaneSaver::Plane plane;
		plane.pixels = taken->pixels;
		plane.bytesPerRow = taken->bytesPerRow;
		plane.owner = taken->owner;
		// The index into steps; the saver's callback returns it, and saved() looks the step up
		// again with it.
		plane.frame = std::int64_t(frame);
		plane.place.z = int(step.plane);
		plane.place.t = int(step.timePoint);
		plane.place.position = int(step.position);
		plane.place.c = 0;
		plane.place.deltaTSeconds = taken->timestamp - self->startTime;
		plane.place.exposureSeconds = taken->exposureSeconds;
		plane.place.positionXMicrometres = self->place.x;
		plane.place.positionYMicrometres = self->place.y;
		plane.place.positionZMicrometres = self->place.focus;
		// The dataset's layout was fixed from the station's frame size in start(), so a frame of
		// another size cannot go into it.
		if (taken->width != self->station.frameWidth || taken->height != self->station.frameHeight) {
			self->end(Event::EndReason::cameraLost, "the camera's frames are " + std::to_string(taken->width) + "x" +
									std::to_string(taken->height) + ", not the " +
									std::to_string(self->station.frameWidth) + "x" +
									std::to_string(self->station.frameHeight) + " planned");
			return;
		}
		// Handed over before next() runs, so that its hasRoom() check comes after this plane was
		// queued.
		self->saver->save(std::move(plane));
		++self->index;
		self->next();
	});
}

// Called for each plane the saver is done with, also while the run is ending: planes still queued
// then are counted and reported too.
void AcquisitionRunner::Private::saved(std::int64_t frame, const std::optional<std::string> &failure)
{
	if (failure) {
		end(Event::EndReason::savingFailed, *failure);
		return;
	}
	++framesSaved;
	Event event = eventAt(Event::Kind::saved, std::size_t(frame));
	emit(event);
	// Only a run that stopped for lack of room is restarted here; otherwise a move, a wait or a
	// capture is already going to call next(), and a second call would start a second chain.
	if (waitingForRoom && saver && saver->hasRoom()) {
		waitingForRoom = false;
		next();
	}
}

// The single way out of a run. The first reason wins: stopping the devices may bring further
// failures, and those return at the check below. The dataset is closed for every reason, so the
// frames taken so far are kept.
void AcquisitionRunner::Private::end(Event::EndReason reason, std::string message)
{
	if (ending)
		return;
	ending = true;
	endReason = reason;
	endMessage = std::move(message);
	// Whatever waits now never comes back.
	++generation;
	if (slotTimer)
		slotTimer->invalidate();
	devices->cancelPending();
	if (const auto cancellation = std::exchange(stepCancellation, nullptr))
		cancellation->cancel();
	if (reason != Event::EndReason::completed) {
		Log::warning(logCategory, "the run ends: ", Event::name(reason), endMessage.empty() ? "" : ": ", endMessage);
		saver->note({ "ended", std::string(Event::name(reason)) + (endMessage.empty() ? "" : ": " + endMessage) });
	}
	const auto weak = weak_from_this();
	// This callback checks no generation, as end() has just raised it and the closing must still
	// go through.
	saver->finish([weak](std::optional<std::string> failure) {
		auto self = weak.lock();
		if (!self)
			return;
		// A dataset that fails to close turns a completed run into a failed one; an earlier reason
		// is left alone.
		if (failure && self->endReason == Event::EndReason::completed) {
			self->endReason = Event::EndReason::savingFailed;
			self->endMessage = *failure;
		}
		if (self->endReason == Event::EndReason::completed)
			self->runAfterwards(0);
		else
			self->finishEnd();
	});
}

// Runs the step at this place in the plan's list, and its callback calls this again with the next
// place, so the steps run one after another. A cancel or the end of the list leads to finishEnd().
void AcquisitionRunner::Private::runAfterwards(std::size_t step)
{
	if (step >= plan.afterwards.size() || endReason == Event::EndReason::cancelled) {
		inAfterwards = false;
		finishEnd();
		return;
	}
	inAfterwards = true;
	// at() would throw for a step without a function; start() has refused such a plan.
	const auto &function = afterwards.at(plan.afterwards[step]);
	const auto weak = weak_from_this();
	stepCancellation = std::make_shared<Cancellation>();
	AfterwardsRequest request{ datasetPath, plan, report.positions, stepCancellation, {} };
	const std::string stepName(AcquisitionPlan::name(plan.afterwards[step]));
	// Progress of a step goes out as events carrying its name; reports that come after the ended
	// event are dropped.
	request.report = [weak, stepName](Event event) {
		if (auto self = weak.lock(); self && self->state != State::ended) {
			event.step = stepName;
			self->emit(std::move(event));
		}
	};
	function(request, [weak, step](KXBase::Result<void, std::string> done) {
		auto self = weak.lock();
		if (!self)
			return;
		self->stepCancellation.reset();
		// An error after a cancel is just the step stopping, so the run stays cancelled and no
		// failure is reported. Any other error leaves out the steps that follow.
		if (!done && self->endReason != Event::EndReason::cancelled) {
			// The dataset stays as it is; the step's failure is the run's end.
			self->endReason = Event::EndReason::afterwardsFailed;
			self->endMessage = std::string(AcquisitionPlan::name(self->plan.afterwards[step])) + ": " + done.error();
			Log::warning(logCategory, "a step after the acquisition failed: ", self->endMessage);
			self->inAfterwards = false;
			self->finishEnd();
			return;
		}
		self->runAfterwards(step + 1);
	});
}

void AcquisitionRunner::Private::finishEnd()
{
	// Saved events still posted by the worker come before the end.
	const auto weak = weak_from_this();
	KXBase::MainQueue::async([weak] {
		auto self = weak.lock();
		if (!self)
			return;
		// Set before the event is sent, so a handler that asks state() or endReason() gets the
		// final answer.
		self->state = State::ended;
		Event event;
		event.kind = Event::Kind::ended;
		event.reason = self->endReason;
		event.message = self->endMessage;
		self->emit(event);
	});
}

AcquisitionRunner::AcquisitionRunner(AcquisitionPlan plan, StationFigures station,
				     std::shared_ptr<AcquisitionDevices> devices, Options options)
	: d_(std::make_shared<Private>(std::move(plan), std::move(station), std::move(devices), std::move(options)))
{
}

/// Main thread.
AcquisitionRunner::~AcquisitionRunner()
{
	// Ends the run first, so that devices and a working step are told to stop. The ended event is
	// posted through a weak pointer and does not arrive if the runner is gone by then.
	if (d_->state == State::running || d_->state == State::paused)
		cancel();
	++d_->generation;
	if (d_->slotTimer)
		d_->slotTimer->invalidate();
	// Writes what was taken and closes the dataset before the runner goes.
	d_->saver.reset();
}

/// Main thread.
void AcquisitionRunner::setEventHandler(EventHandler handler)
{
	KX_ASSERT_MAIN_THREAD();
	d_->handler = std::move(handler);
}

/// Main thread.
void AcquisitionRunner::setAutofocusStep(AutofocusStep step)
{
	KX_ASSERT_MAIN_THREAD();
	d_->autofocus = std::move(step);
}

/// Main thread.
void AcquisitionRunner::setAfterwardsStep(AcquisitionPlan::AfterwardsStep kind, AfterwardsStepFunction step)
{
	KX_ASSERT_MAIN_THREAD();
	d_->afterwards[kind] = std::move(step);
}

/// Main thread.
KXMediaKit::DatasetLayout AcquisitionRunner::datasetLayout() const
{
	const Private &d = *d_;
	// Validated afresh rather than read from d.report, so the layout can be asked for before
	// start().
	const auto report = PlanValidator::validate(d.plan, d.station);
	KXMediaKit::DatasetLayout layout;
	layout.width = int(d.station.frameWidth);
	layout.height = int(d.station.frameHeight);
	layout.pixelType = KXMediaKit::DatasetPixelType::rgb8;
	if (report.estimate) {
		layout.sizeZ = int(report.estimate->focusPlanes);
		layout.sizeT = int(report.estimate->timePoints);
		layout.positionCount = int(report.estimate->positions);
	}
	// Several zoom positions are several scales, which one dataset does not hold: the first's.
	const std::int64_t zoom = d.plan.zoomPositions.empty() ? d.station.zoomPosition : d.plan.zoomPositions.front();
	// A frame 1920 pixels wide that shows 960 µm gives 0.5 µm per pixel. The field is measured
	// along the stage's axes, so for a camera turned a quarter its y belongs to the picture's
	// width. Without a known field the layout carries no scale.
	if (const auto field = d.station.fieldOfView(zoom); field && layout.width > 0 && layout.height > 0) {
		KXMediaKit::ImageScale scale;
		const double across = d.station.cameraQuarterTurned ? field->y : field->x;
		const double down = d.station.cameraQuarterTurned ? field->x : field->y;
		scale.pixelWidthMicrometres = across / layout.width;
		scale.pixelHeightMicrometres = down / layout.height;
		layout.scale = scale;
	}
	if (d.plan.focus)
		layout.focusStepMicrometres = d.plan.focus->step;
	layout.dimensionOrder = KXMediaKit::DatasetDimensionOrder::XYCZT;
	layout.compression = d.options.compression;
	layout.tileSize = d.options.tileSize;
	layout.name = d.options.name;
	layout.acquisitionDate = std::chrono::system_clock::now();
	return layout;
}

/// Main thread.
KXBase::Result<void, std::string> AcquisitionRunner::start(const DatasetFactory &createDataset)
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	// A start refused below leaves the state idle, so the caller can set what is missing and try
	// again.
	if (d.state != State::idle)
		return KXBase::Failure(std::string("the runner has run already"));
	d.report = PlanValidator::validate(d.plan, d.station);
	// Collects every reason instead of stopping at the first, so that one attempt shows all there
	// is to put right.
	std::string reasons;
	for (const auto &problem : d.report.problems)
		reasons += (reasons.empty() ? "" : "; ") + (problem.path.empty() ? "" : problem.path + ": ") + problem.reason;
	if (d.plan.autofocus == AcquisitionPlan::Autofocus::perPosition && !d.autofocus)
		reasons += std::string(reasons.empty() ? "" : "; ") + "/autofocus: no autofocus step is set";
	for (const auto step : d.plan.afterwards)
		if (!d.afterwards.contains(step))
			reasons += std::string(reasons.empty() ? "" : "; ") + "/afterwards: no " +
				   std::string(AcquisitionPlan::name(step)) + " step is set";
	if (!d.report.estimate && reasons.empty())
		reasons = "the plan's size is unknown";
	// Several zoom positions of a grid change the tiles' size; one scale per dataset.
	if (d.report.estimate && d.report.estimate->frames > std::int64_t(std::numeric_limits<int>::max()))
		reasons += std::string(reasons.empty() ? "" : "; ") + "the plan takes too many frames for one dataset";
	if (d.plan.zoomPositions.size() > 1)
		reasons += std::string(reasons.empty() ? "" : "; ") +
			   "/zoom: one dataset holds one scale, so a run takes one zoom position";
	// Past this point the estimate is present, which the dereference below relies on. Nothing has
	// been created on disk by this function yet.
	if (!reasons.empty())
		return KXBase::Failure(reasons);

	auto writer = createDataset(datasetLayout());
	if (!writer)
		return KXBase::Failure(writer.error());
	d.datasetPath = writer->url().path().string();
	d.steps = stepsOf(d.plan, *d.report.estimate);
	if (d.plan.focus)
		d.focusOffsets = d.plan.focus->offsets();
	// One entry per position, as move() and focusHere() index it by the step's position.
	d.positionFocus.assign(std::size_t(d.report.estimate->positions), std::nullopt);
	d.place = d.devices->place(d.plan.focus ? std::optional(d.plan.focus->drive) : std::nullopt);
	d.startFocus = d.place.focus;
	d.lastGoodFocus = d.startFocus;
	// Private owns the saver and shares the devices, so a strong pointer in their handlers would
	// make a cycle and keep all of them alive.
	const auto weak = std::weak_ptr<Private>(d_);
	// A queue length below 1 is raised to 1, so that there can be room for a plane at all.
	d.saver = std::make_unique<PlaneSaver>(std::move(*writer), std::size_t(std::max(d.options.savingQueueLength, 1)),
					       [weak](std::int64_t frame, std::optional<std::string> failure) {
						       if (auto self = weak.lock())
							       self->saved(frame, failure);
					       });
	d.devices->setLossHandler([weak](AcquisitionDevices::Loss loss, std::string reason) {
		if (auto self = weak.lock(); self && self->state != State::ended)
			self->end(loss == AcquisitionDevices::Loss::camera ? Event::EndReason::cameraLost
									   : Event::EndReason::deviceLost,
				  std::move(reason));
	});
	// State and start time come before the first event: emit() measures elapsed from startTime,
	// and next() does nothing unless the run is running.
	d.state = State::running;
	d.startTime = steadySeconds();
	d.seriesStart = d.startTime;
	Event planned;
	planned.kind = Event::Kind::planned;
	d.emit(planned);
	d.next();
	return {};
}

/// Main thread.
void AcquisitionRunner::pause()
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	if (d.state != State::running || d.ending)
		return;
	// During a move, an autofocus or a capture this only leaves the wish: the step still takes its
	// frame, and next() pauses after it.
	d.pauseRequested = true;
	// Waiting for a slot is the one wait that can stop at once.
	if (d.slotTimer && d.slotTimer->isValid() && d.busy) {
		d.slotTimer->invalidate();
		// Disowns the timer's callback even if it is already on its way; resume() has next() work
		// out the wait again.
		++d.generation;
		d.busy = false;
		d.next();
	} else if (d.waitingForRoom) {
		// Cleared so that saved() does not call next() when room appears; the pause takes effect
		// at once.
		d.waitingForRoom = false;
		d.next();
	}
}

/// Main thread.
void AcquisitionRunner::resume()
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	// Also withdraws a pause that was asked for but has not taken effect. Slots do not shift by
	// the length of a pause, so time points due meanwhile may be late, and the overrun policy
	// applies to them.
	d.pauseRequested = false;
	if (d.state != State::paused || d.ending)
		return;
	d.state = State::running;
	Event event;
	event.kind = Event::Kind::resumed;
	event.frame = std::int64_t(d.index);
	d.saver->note({ "resumed at " + std::to_string(steadySeconds() - d.startTime) + " s", "frame " + std::to_string(d.index) });
	d.emit(event);
	d.next();
}

/// Main thread.
void AcquisitionRunner::cancel()
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	if (d.state == State::idle || d.state == State::ended)
		return;
	// While the saver is closing, a cancel changes nothing. During a step afterwards the reason
	// becomes cancelled first, so that the step's callback sees it and starts no further step.
	if (d.ending) {
		// A step afterwards stops and removes what it began; the dataset is complete.
		if (d.inAfterwards && d.endReason != Event::EndReason::cancelled) {
			d.endReason = Event::EndReason::cancelled;
			if (d.stepCancellation)
				d.stepCancellation->cancel();
		}
		return;
	}
	d.end(Event::EndReason::cancelled, "");
}

/// Main thread.
AcquisitionRunner::State AcquisitionRunner::state() const
{
	return d_->state;
}

/// Main thread.
std::optional<AcquisitionEvent::EndReason> AcquisitionRunner::endReason() const
{
	return d_->state == State::ended ? d_->endReason : std::nullopt;
}

/// Main thread.
const std::string &AcquisitionRunner::datasetPath() const
{
	return d_->datasetPath;
}

/// Main thread.
std::int64_t AcquisitionRunner::framesPlanned() const
{
	return std::ssize(d_->steps);
}

/// Main thread.
std::int64_t AcquisitionRunner::framesSaved() const
{
	return d_->framesSaved;
}

/// Any thread.
bool AcquisitionRunner::Cancellation::isCancelled() const
{
	// The acquire load pairs with the exchange in cancel(), so a worker that sees true also sees
	// what was written before the cancel.
	return cancelled_.load(std::memory_order_acquire);
}

/// Main thread.
void AcquisitionRunner::Cancellation::setHandler(std::function<void()> handler)
{
	KX_ASSERT_MAIN_THREAD();
	// A handler set after the cancel runs at once, so a step that registers late still hears of
	// it.
	if (isCancelled()) {
		if (handler)
			handler();
		return;
	}
	handler_ = std::move(handler);
}

/// Main thread.
void AcquisitionRunner::Cancellation::cancel()
{
	KX_ASSERT_MAIN_THREAD();
	// The exchange lets the first call through alone; repeated cancels do nothing.
	if (cancelled_.exchange(true, std::memory_order_acq_rel))
		return;
	// Taken out before the call, so it cannot run twice and what it captured is released
	// afterwards.
	if (auto handler = std::exchange(handler_, nullptr))
		handler();
}

/// Any thread.
std::string_view AcquisitionRunner::name(OverrunPolicy policy)
{
	return policy == OverrunPolicy::skip ? "skip" : "late";
}

} // namespace KXAcquisitionKit
