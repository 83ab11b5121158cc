#pragma once

#include <KXAcquisitionKit/Export.h>

#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXDeviceKit/QD640.h>
#include <KXProcessingKit/FocusMeasure.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace KXAcquisitionKit {

/// How an autofocus ended.
struct AutofocusResult {
	enum class Outcome {
		/// The drive stands at the sharpest position found.
		focused,
		/// Nothing to focus on within the range: the drive went back to where it started.
		noFocus,
		/// cancel() was called: the drive was stopped where it was.
		cancelled,
		/// The stage or the camera failed; `reason` says which and how.
		failed,
	};
	Outcome outcome = Outcome::failed;
	/// Why it did not focus ("local contrast 0.41 is below 3 × the noise 0.22 grey levels ...");
	/// empty when focused.
	std::string reason;
	/// The drive's step count at the start and at the focus found (focused only).
	std::int64_t startSteps = 0;
	std::optional<std::int64_t> focusSteps;
	/// The chosen metric at the sharpest measured position.
	double sharpness = 0;
	int framesMeasured = 0;
	/// From start() to the end of the search (before the move to the focus), and to the end.
	double searchSeconds = 0;
	double seconds = 0;
};

/// "focused", "noFocus", "cancelled", "failed".
KXACQUISITIONKIT_EXPORT const char *toString(AutofocusResult::Outcome outcome);

/// Where a running autofocus is, for a progress display.
struct AutofocusProgress {
	enum class Phase {
		toSweepStart,
		sweep,
		fineSearch,
		toFocus,
		returning
	};
	Phase phase = Phase::toSweepStart;
	/// The drive's last reported step count.
	std::int64_t steps = 0;
	int framesMeasured = 0;
	/// 0 to 1 over the whole search, roughly.
	double fraction = 0;
};

/// "toSweepStart", "sweep", "fineSearch", "toFocus", "returning".
KXACQUISITIONKIT_EXPORT const char *toString(AutofocusProgress::Phase phase);

/// Focuses by moving one z drive of the stage while the camera's frames stream.
///
/// A coarse sweep first: the drive goes to `range` depths of field below its start and then,
/// without stopping, to as far above (within the drive's travel), while every frame that arrives
/// is measured on a worker thread; each frame's position is interpolated from the stage's
/// position reports by its capture time (frames and reports on steady_clock). A fine search
/// follows around the sharpest part of the sweep: the drive stops at `finePoints` positions
/// `fineStep` depths of field apart, all approached upwards so that backlash is the same at
/// each, and one frame taken after each stop is measured; the search extends itself when the
/// sharpest point is at an end. The focus is the vertex of a Gaussian through the sharpest point
/// and its neighbours, and the drive moves there, approaching upwards too.
///
/// When the sharpest frame of the sweep has nothing to focus on (FocusMeasure::content) the
/// result is noFocus with the reason, and the drive returns to where it started.
///
/// While it runs the autofocus is the stage's delegate (it passes every call on to the delegate
/// it found and puts it back at the end) and the video data output's (its frames are the
/// autofocus's: give it an output of its own in the running session; a session takes any number
/// of them). The stage must be active. Main-thread object: start, cancel and the handlers all
/// run on the main thread, which is never blocked.
class KXACQUISITIONKIT_EXPORT Autofocus
{
public:
	struct Options {
		/// The z drive moved: sens, lens or tune.
		KXDeviceKit::QD640Axis drive = KXDeviceKit::QD640Axis::lens;
		/// The drive's µm per step (StageCalibration).
		double micrometresPerStep = 1;
		/// The depth of field at the present zoom, in µm: it sizes the sweep and the fine steps.
		double depthOfField = 35;
		/// The sweep reaches this many depths of field either side of the start.
		double range = 10;
		/// The fine search's spacing, in depths of field, and its number of stops.
		double fineStep = 0.5;
		int finePoints = 5;
		/// The metric judged; the default did best on the station (docs/processing.md).
		KXProcessingKit::SharpnessMetric metric = KXProcessingKit::SharpnessMetric::normalisedVariance;
		/// The region measured and its downscaling.
		KXProcessingKit::FocusMeasure::Options measure;
		/// How long the stage may stay silent during a move, and the camera between frames, before
		/// the autofocus gives up on it (seconds).
		double stageTimeout = 1;
		double frameTimeout = 2;
	};

	using Completion = std::function<void(const AutofocusResult &)>;
	using ProgressHandler = std::function<void(const AutofocusProgress &)>;

	Autofocus(KXDeviceKit::QD640Ptr stage, std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> frames,
		  Options options);
	/// Cancels a running search (the drive stops) without calling its completion.
	~Autofocus();
	Autofocus(const Autofocus &) = delete;
	Autofocus &operator=(const Autofocus &) = delete;

	const Options &options() const;
	/// Called on every phase change and measured frame. Main thread.
	void setProgressHandler(ProgressHandler handler);
	/// Starts a search; the completion runs once, on the main queue, never inside this call. A
	/// start while one runs is refused (false, and no completion). Main thread.
	bool start(Completion completion);
	/// Stops the drive and ends the search as cancelled, at once. Main thread.
	void cancel();
	bool isRunning() const;

	class Private;

private:
	std::shared_ptr<Private> d_;
};

} // namespace KXAcquisitionKit
