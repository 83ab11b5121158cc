/*
 * Moves a stage and an optional microscope zoom, takes single camera frames on request, and
 * reports when a device is lost. Public calls run on the main thread and act on a shared Private
 * object; the stage, the output and the session's notifications call back into it. A move is kept
 * as target steps and is finished once the reported positions match them and the zoom has settled.
 * A frame request is a time stamp that the worker queue compares with each frame, handing the
 * first match to the main queue. Queued tasks and timers hold Private weakly, so they do nothing
 * to it once its owner has gone.
 */
#include <KXAcquisitionKit/ConnectedDevices.h>

#include <KXBase/Fatal.h>
#include <KXBase/MainQueue.h>
#include <KXBase/NotificationCenter.h>
#include <KXBase/SerialQueue.h>
#include <KXBase/Timer.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXCameraKit/PixelBuffer.h>
#include <KXCameraKit/SampleBuffer.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640Delegate.h>

#include <chrono>
#include <map>
#include <mutex>

namespace KXAcquisitionKit {

namespace {

using KXDeviceKit::QD640;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::QD640Axis;

double steadySeconds()
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// How long the camera may go without a frame before it counts as lost.
double frameTimeout(double frameInterval)
{
	// The limit grows with the frame interval so that slow cameras are not called lost: 1/30 s
	// gives about 1.33 s, an interval of 2 s gives 21 s.
	return 1.0 + 10 * frameInterval;
}

} // namespace

// Held by shared_ptr because its callbacks take weak_from_this(), which yields a usable pointer
// only for an object that a shared_ptr owns.
class ConnectedDevices::Private : public KXDeviceKit::QD640Delegate,
				  public KXCameraKit::CaptureVideoDataOutputSampleBufferDelegate,
				  public std::enable_shared_from_this<ConnectedDevices::Private>
{
public:
	explicit Private(Parts parts) : parts(std::move(parts)) {}

	// Gives the last position the stage reports, or nullopt when there is none or it is not a
	// 64-bit integer. Callers must keep that apart from step 0.
	std::optional<std::int64_t> stageSteps(QD640Axis axis) const
	{
		const auto value = parts.stage->attributeValue(QD640Attribute::position(axis));
		if (const auto *steps = value ? std::get_if<std::int64_t>(&*value) : nullptr)
			return *steps;
		return std::nullopt;
	}

	void deviceDidUpdate(QD640 &, QD640::Attribute attribute) override
	{
		// Updates outside a move are dropped here, which also keeps checkMove() from reading an
		// empty move.
		if (attribute.kind() != QD640Attribute::Kind::position || !move)
			return;
		checkMove();
	}

	/// The worker queue: keeps the first frame taken after the request. A frame's time is when the
	/// camera took it (SampleBuffer::captureTime), or, from a pipeline without a clock, when the
	/// camera library had it less one frame interval (its presentation time put on the steady
	/// clock by the least delay seen since the pipeline started): a frame taken before the stage
	/// settled never passes for one taken after.
	void captureOutputDidOutput(KXCameraKit::CaptureVideoDataOutput &, const KXCameraKit::SampleBufferPtr &sample) override
	{
		const double arrived = steadySeconds();
		const double duration = std::chrono::duration<double>(sample->duration()).count();
		const double presentation = std::chrono::duration<double>(sample->presentationTimeStamp()).count();
		std::lock_guard lock(frameMutex);
		// A frame without a duration keeps the previous interval, so the estimate below and the
		// timeout in captureFrame() always have a value to work with.
		frameInterval = duration > 0 ? duration : frameInterval;
		double begun;
		if (const auto taken = sample->captureTime()) {
			begun = std::chrono::duration<double>(taken->time_since_epoch()).count();
		} else {
			// A rebuilt pipeline starts its clock again.
			if (!lastPresentation || presentation < *lastPresentation || !clockOffset)
				clockOffset = arrived - presentation;
			// With frames at 10.00 and 10.03 arriving at 110.05 and 110.06, the offset falls from
			// 100.05 to 100.03. At 1/30 s per frame the second is then dated 10.03 + 100.03 -
			// 0.033, about 110.027.
			clockOffset = std::min(*clockOffset, arrived - presentation);
			lastPresentation = presentation;
			begun = presentation + *clockOffset - frameInterval;
		}
		// Tested only after the clock figures are updated, so that frames nobody asked for still
		// improve the offset.
		if (!frameRequest || begun < *frameRequest)
			return;
		// Clearing the request under the lock makes one request yield one frame, however many
		// follow before the main queue runs.
		frameRequest.reset();
		const std::uint64_t expected = frameGeneration;
		KXBase::MainQueue::async([weak = weak_from_this(), sample, begun, expected] {
			if (auto self = weak.lock())
				self->frameArrived(sample, begun, expected);
		});
	}

	Place currentPlace(std::optional<QD640Axis> focusDrive = std::nullopt) const;
	void checkMove();
	void finishMove(KXBase::Result<Place, std::string> result);
	void frameArrived(const KXCameraKit::SampleBufferPtr &sample, double timestamp, std::uint64_t expected);
	void lose(Loss loss, std::string reason);

	Parts parts;
	LossHandler lossHandler;
	std::vector<KXBase::ObserverToken> observers;
	std::shared_ptr<KXBase::SerialQueue> frameQueue = std::make_shared<KXBase::SerialQueue>("KXAcquisitionKit.frames");
	std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> output;

	// A move under way: the targets in steps that checkMove() compares, and what to call or stop
	// at its end.
	struct Move {
		std::map<QD640Axis, std::int64_t> steps;
		std::optional<std::int64_t> zoom;
		// True from the start so that a move without zoom waits for the stage alone; moveTo()
		// clears it when a zoom is asked for.
		bool zoomSettled = true;
		MoveCompletion completion;
		std::shared_ptr<KXBase::Timer> timeout;
	};
	std::optional<Move> move;
	// The drive last named in a move with a focus target; currentPlace() falls back on it when the
	// caller names none.
	std::optional<QD640Axis> lastFocusDrive;

	// Guards the request, generation, interval and clock figures below, which the worker queue and
	// the main thread share. The completion and the timer are used without it and must stay off
	// the worker queue.
	std::mutex frameMutex;
	std::optional<double> frameRequest;
	// Raised when a request is cancelled or fails, so that a frame already queued for the main
	// thread is recognised as stale and dropped.
	std::uint64_t frameGeneration = 0;
	double frameInterval = 1.0 / 30;
	std::optional<double> lastPresentation;
	std::optional<double> clockOffset;
	FrameCompletion frameCompletion;
	std::shared_ptr<KXBase::Timer> frameTimer;
};

/// Main thread.
AcquisitionDevices::Place ConnectedDevices::place(std::optional<QD640Axis> focusDrive) const
{
	return d_->currentPlace(focusDrive);
}

AcquisitionDevices::Place ConnectedDevices::Private::currentPlace(std::optional<QD640Axis> focusDrive) const
{
	const auto drive = focusDrive ? focusDrive : lastFocusDrive;
	Place place;
	const auto &calibration = parts.calibration;
	// An unreported position counts as step 0 and an uncalibrated axis as 0 micrometres, whereas
	// focus and zoom are left unset when they cannot be read.
	place.x = calibration.micrometres(QD640Axis::x, stageSteps(QD640Axis::x).value_or(0)).value_or(0);
	place.y = calibration.micrometres(QD640Axis::y, stageSteps(QD640Axis::y).value_or(0)).value_or(0);
	if (drive)
		if (auto steps = stageSteps(*drive))
			place.focus = calibration.micrometres(*drive, *steps);
	if (parts.microscope)
		if (auto value = parts.microscope->attributeValue(KXDeviceKit::RZDevice::Attribute::position))
			if (const auto *position = std::get_if<std::int64_t>(&*value))
				place.zoom = *position;
	return place;
}

// Needs a move to be set. An unreported position compares unequal to any target, so it holds the
// move open; a move with no stage targets waits only for the zoom.
void ConnectedDevices::Private::checkMove()
{
	for (const auto &[axis, steps] : move->steps)
		if (stageSteps(axis) != steps)
			return;
	if (!move->zoomSettled)
		return;
	// The empty Place only marks success; finishMove() reads the real one when it delivers the
	// result.
	finishMove(Place{});
}

void ConnectedDevices::Private::finishMove(KXBase::Result<Place, std::string> result)
{
	// Taken out before anything is reported, so that the completion finds no move under way and
	// may start the next one.
	Move done = std::move(*move);
	move.reset();
	if (done.timeout)
		done.timeout->invalidate();
	if (!done.completion)
		return;
	// Reported from the devices' own figures, never from the target asked for.
	KXBase::MainQueue::async([weak = weak_from_this(), completion = std::move(done.completion), result]() mutable {
		auto self = weak.lock();
		if (!self)
			return;
		if (!result) {
			completion(result);
			return;
		}
		completion(self->currentPlace());
	});
}

void ConnectedDevices::Private::frameArrived(const KXCameraKit::SampleBufferPtr &sample, double timestamp,
					     std::uint64_t expected)
{
	{
		std::lock_guard lock(frameMutex);
		if (expected != frameGeneration)
			return;
	}
	if (frameTimer)
		frameTimer->invalidate();
	auto completion = std::move(frameCompletion);
	frameCompletion = {};
	if (!completion)
		return;
	const auto &picture = sample->imageBuffer();
	Frame frame;
	frame.width = picture->width();
	frame.height = picture->height();
	frame.bytesPerRow = picture->bytesPerRow();
	frame.pixels = picture->bytes();
	// The pixel pointer comes from the sample's own picture, so the frame carries the sample along
	// to keep it alive.
	frame.owner = sample;
	frame.timestamp = timestamp;
	frame.exposureSeconds = parts.exposureSeconds;
	completion(frame);
}

// Fails whatever is pending, a move as well as a frame and whichever device was lost, then tells
// the loss handler. With nothing pending, only the handler hears of it.
void ConnectedDevices::Private::lose(Loss loss, std::string reason)
{
	if (move)
		finishMove(KXBase::Failure(reason));
	if (frameCompletion) {
		auto completion = std::move(frameCompletion);
		frameCompletion = {};
		{
			std::lock_guard lock(frameMutex);
			frameRequest.reset();
			++frameGeneration;
		}
		KXBase::MainQueue::async([completion, reason] { completion(KXBase::Failure(reason)); });
	}
	if (lossHandler)
		KXBase::MainQueue::async([handler = lossHandler, loss, reason] { handler(loss, reason); });
}

/// Main thread.
std::shared_ptr<ConnectedDevices> ConnectedDevices::make(Parts parts)
{
	KX_ASSERT_MAIN_THREAD();
	auto d = std::make_shared<Private>(std::move(parts));
	d->parts.stage->setDelegate(d);
	d->output = KXCameraKit::CaptureVideoDataOutput::make();
	// The delegate is set before the output joins the session, so that the first frames already
	// have a receiver, called on frameQueue.
	d->output->setSampleBufferDelegate(d, d->frameQueue);
	if (d->parts.session)
		d->parts.session->addOutput(d->output);

	auto &center = KXBase::NotificationCenter::defaultCenter();
	const std::weak_ptr<Private> weak = d;
	// Builds one observer per kind of loss; each captures Private weakly, since Private itself
	// stores the observers' tokens.
	const auto lost = [weak](Loss loss, std::string reason) {
		return [weak, loss, reason](const KXBase::Notification &) {
			if (auto self = weak.lock())
				self->lose(loss, reason);
		};
	};
	d->observers.push_back(center.addObserver(KXDeviceKit::DeviceCenter::DeviceWasDisconnected, d->parts.stage.get(),
						  lost(Loss::device, "the stage controller was disconnected")));
	if (d->parts.microscope)
		d->observers.push_back(center.addObserver(KXDeviceKit::DeviceCenter::DeviceWasDisconnected,
							  d->parts.microscope.get(),
							  lost(Loss::device, "the microscope was disconnected")));
	if (d->parts.session) {
		d->observers.push_back(center.addObserver(KXCameraKit::CaptureSession::runtimeErrorNotification,
							  d->parts.session.get(), lost(Loss::camera, "the camera's session failed")));
		// Only the inputs present now are watched, so the camera must be attached to the session
		// before make() is called.
		for (const auto &input : d->parts.session->inputs())
			if (auto deviceInput = std::dynamic_pointer_cast<KXCameraKit::CaptureDeviceInput>(input))
				d->observers.push_back(center.addObserver(KXCameraKit::CaptureDevice::wasDisconnectedNotification,
									  deviceInput->device().get(),
									  lost(Loss::camera, "the camera was disconnected")));
	}
	return std::shared_ptr<ConnectedDevices>(new ConnectedDevices(d));
}

ConnectedDevices::ConnectedDevices(std::shared_ptr<Private> d) : d_(std::move(d)) {}

/// Main thread.
ConnectedDevices::~ConnectedDevices()
{
	// A move or frame still pending here is dropped without its completion being called.
	for (auto &observer : d_->observers)
		observer.remove();
	d_->output->setSampleBufferDelegate({}, nullptr);
	if (d_->parts.session)
		d_->parts.session->removeOutput(d_->output);
	if (d_->move && d_->move->timeout)
		d_->move->timeout->invalidate();
	if (d_->frameTimer)
		d_->frameTimer->invalidate();
}

/// Main thread.
void ConnectedDevices::moveTo(const Target &target, MoveCompletion completion)
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	if (d.move) {
		// The second request fails and the first goes on undisturbed. Like the other refusals, it
		// is reported through the queue, so the completion never runs inside moveTo().
		KXBase::MainQueue::async([completion] { completion(KXBase::Failure(std::string("a move is under way"))); });
		return;
	}
	Private::Move move;
	move.completion = std::move(completion);
	const auto &calibration = d.parts.calibration;
	// Returns false only if the calibration cannot convert the axis; an axis left out of the
	// target is no error. Nothing is sent to a device until every axis has been converted, so a
	// refused request moves nothing.
	const auto add = [&](QD640Axis axis, std::optional<double> micrometres) {
		if (!micrometres)
			return true;
		const auto steps = calibration.steps(axis, *micrometres);
		if (!steps)
			return false;
		move.steps[axis] = *steps;
		return true;
	};
	bool known = add(QD640Axis::x, target.x) && add(QD640Axis::y, target.y);
	if (target.focus && target.focusDrive) {
		known = known && add(*target.focusDrive, target.focus);
		d.lastFocusDrive = target.focusDrive;
	}
	if (target.zoom && !d.parts.microscope) {
		KXBase::MainQueue::async([completion = std::move(move.completion)] {
			completion(KXBase::Failure(std::string("no microscope to move the zoom")));
		});
		return;
	}
	if (!known) {
		KXBase::MainQueue::async([completion = std::move(move.completion)] {
			completion(KXBase::Failure(std::string("the stage calibration has no step size for a drive to move")));
		});
		return;
	}
	// Drives already in place get no command but stay in the targets: with x at its 1000 steps and
	// y short of 2000, only y is sent, yet both must match at the end.
	for (const auto &[axis, steps] : move.steps)
		if (d.stageSteps(axis) != steps)
			d.parts.stage->performAction(KXDeviceKit::QD640Action::setPosition(axis, steps));
	if (target.zoom && d.parts.microscope) {
		move.zoom = target.zoom;
		move.zoomSettled = false;
		d.parts.microscope->performAction(KXDeviceKit::RZDevice::Action::goTo(*target.zoom));
		d.parts.microscope->whenZoomSettled(d.parts.moveTimeout, [weak = d.weak_from_this()](auto fov) {
			auto self = weak.lock();
			if (!self || !self->move)
				return;
			if (!fov) {
				// This fails the move alone, without calling the loss handler, unlike the timeout
				// below, which goes through lose().
				self->finishMove(KXBase::Failure(std::string("the zoom did not settle")));
				return;
			}
			self->move->zoomSettled = true;
			self->checkMove();
		});
	}
	move.timeout = KXBase::Timer::scheduledTimer(d.parts.moveTimeout, [weak = d.weak_from_this()](KXBase::Timer &) {
		if (auto self = weak.lock(); self && self->move)
			self->lose(Loss::device, "the stage did not report its place within " +
							 std::to_string(int(self->parts.moveTimeout)) + " s");
	});
	d.move = std::move(move);
	// Needed when every drive is already in place, as no update may follow, and for positions
	// reported while the commands went out, which deviceDidUpdate() ignored because the move was
	// not yet set.
	d.checkMove();
}

/// Main thread.
void ConnectedDevices::captureFrame(FrameCompletion completion)
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	d.frameCompletion = std::move(completion);
	double interval;
	{
		std::lock_guard lock(d.frameMutex);
		// Frames dated before this moment are refused, so call this only once the stage is where
		// the picture is wanted.
		d.frameRequest = steadySeconds();
		// Copied under the lock so that the timer and its message use the same limit even if the
		// worker changes the interval meanwhile.
		interval = d.frameInterval;
	}
	if (d.frameTimer)
		d.frameTimer->invalidate();
	d.frameTimer = KXBase::Timer::scheduledTimer(frameTimeout(interval), [weak = d.weak_from_this(), interval](KXBase::Timer &) {
		if (auto self = weak.lock(); self && self->frameCompletion)
			self->lose(Loss::camera, "the camera gave no frame for " + std::to_string(frameTimeout(interval)) + " s");
	});
}

/// Main thread.
void ConnectedDevices::cancelPending()
{
	KX_ASSERT_MAIN_THREAD();
	Private &d = *d_;
	// Drops the move without calling its completion. No stop command is sent, so the drives may
	// still run on to their targets.
	if (d.move) {
		if (d.move->timeout)
			d.move->timeout->invalidate();
		d.move.reset();
	}
	d.frameCompletion = {};
	if (d.frameTimer)
		d.frameTimer->invalidate();
	std::lock_guard lock(d.frameMutex);
	d.frameRequest.reset();
	++d.frameGeneration;
}

/// Main thread.
void ConnectedDevices::setLossHandler(LossHandler handler)
{
	KX_ASSERT_MAIN_THREAD();
	d_->lossHandler = std::move(handler);
}

} // namespace KXAcquisitionKit
