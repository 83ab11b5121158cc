#pragma once

#include <KXAcquisitionKit/AcquisitionDevices.h>
#include <KXAcquisitionKit/AcquisitionEvent.h>
#include <KXAcquisitionKit/AcquisitionPlan.h>
#include <KXAcquisitionKit/Export.h>
#include <KXAcquisitionKit/StationFigures.h>

#include <KXMediaKit/DatasetLayout.h>
#include <KXMediaKit/DatasetWriter.h>

#include <KXBase/Result.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXAcquisitionKit {

/// Runs a plan on the station: for every frame it moves, waits for the devices' settled reports,
/// takes the camera's next frame and hands it to the dataset, then goes on. It lives on the main
/// queue and never blocks it: every wait is a completion or a timer, and the planes are encoded
/// and written on a worker of its own, so a slow disk or a slow preview never holds a move up.
///
/// Time points start at fixed slots, slot k = start + k × interval (from the start of their
/// series when time is not the outermost loop), never counted from the end of the last one. A
/// time point that cannot start within `lateTolerance` of its slot is late, and the overrun
/// policy says what happens: run it at once, or skip it and wait for the next slot. Either way
/// the event is reported, and the dataset records it (each plane's DeltaT, and a note per late or
/// skipped time point in its metadata).
///
/// Main thread only.
class KXACQUISITIONKIT_EXPORT AcquisitionRunner
{
public:
	enum class OverrunPolicy {
		/// A late time point runs as soon as the one before ends.
		runLate,
		/// A late time point is left out; the run waits for the next slot.
		skip,
	};

	/// What a failed autofocus step (no focus, or an error) does to the run.
	enum class AutofocusFailurePolicy {
		/// The position is taken at the last focus found (the start's before any), and the
		/// failure is an `unfocused` event and a note in the dataset.
		keepLastFocus,
		/// The run ends as autofocus-failed.
		endRun,
	};

	struct Options {
		OverrunPolicy overrunPolicy = OverrunPolicy::runLate;
		AutofocusFailurePolicy autofocusFailure = AutofocusFailurePolicy::keepLastFocus;
		/// How far past its slot a time point may start before it counts as late, in seconds.
		double lateTolerance = 0.010;
		KXMediaKit::DatasetCompression compression = KXMediaKit::DatasetCompression::deflate;
		/// Tiles of this size in the dataset; strips when nothing.
		std::optional<int> tileSize = 256;
		/// Planes that may wait for the worker before the runner waits for it in turn.
		int savingQueueLength = 4;
		/// Written as the dataset's name.
		std::string name = "acquisition";
	};

	/// The state of a run.
	enum class State {
		idle,
		running,
		paused,
		ended
	};

	/// Tells a step that its run was cancelled or ended while it works: a step that blocks a worker
	/// asks isCancelled() there, one on the main queue gives a handler.
	class KXACQUISITIONKIT_EXPORT Cancellation
	{
	public:
		/// Any thread.
		bool isCancelled() const;
		/// Called once, on the main thread, when the step is cancelled (at once when it is
		/// already). Main thread.
		void setHandler(std::function<void()> handler);
		/// Main thread; the runner's.
		void cancel();

	private:
		std::atomic<bool> cancelled_{ false };
		std::function<void()> handler_;
	};

	/// What an autofocus step knows: the position it works at and where the devices stand.
	struct AutofocusRequest {
		std::int64_t position = 0;
		AcquisitionDevices::Place place;
		std::shared_ptr<Cancellation> cancellation;
	};
	/// Completes with the focus found (a position of the focus drive, µm) or nothing to keep it as
	/// it is, or why there is no focus (Options::autofocusFailure says what follows; a step
	/// leaves the drive where it found it then). Main thread; it may take the devices as it likes
	/// until it completes; once cancelled, it should stop and complete soon, with anything.
	using AutofocusCompletion = std::function<void(KXBase::Result<std::optional<double>, std::string>)>;
	using AutofocusStep = std::function<void(const AutofocusRequest &, AutofocusCompletion)>;

	/// What a step after the acquisition works on.
	struct AfterwardsRequest {
		std::string datasetPath;
		AcquisitionPlan plan;
		/// The stage positions in the order visited (the grid's tiles).
		std::vector<AcquisitionPlan::Position> positions;
		/// Set when the run is cancelled while the step works: it then removes what it had
		/// begun to write and completes with a failure.
		std::shared_ptr<Cancellation> cancellation;
		/// Gives the application a processing or processed event (the runner fills in the
		/// times, the dataset's path and the counts). Main thread.
		std::function<void(AcquisitionEvent)> report;
	};
	using AfterwardsCompletion = std::function<void(KXBase::Result<void, std::string>)>;
	using AfterwardsStepFunction = std::function<void(const AfterwardsRequest &, AfterwardsCompletion)>;

	/// Creates the run's dataset for its layout: MediaManager::createDataset, say.
	using DatasetFactory =
		std::function<KXBase::Result<KXMediaKit::DatasetWriter, std::string>(const KXMediaKit::DatasetLayout &)>;
	using EventHandler = std::function<void(const AcquisitionEvent &)>;

	AcquisitionRunner(AcquisitionPlan plan, StationFigures station, std::shared_ptr<AcquisitionDevices> devices,
			  Options options);
	/// Cancels a run that is still going.
	~AcquisitionRunner();
	AcquisitionRunner(const AcquisitionRunner &) = delete;
	AcquisitionRunner &operator=(const AcquisitionRunner &) = delete;

	/// Called with every event, on the main thread.
	void setEventHandler(EventHandler handler);
	/// The step that the plan's `"autofocus": "per-position"` runs.
	void setAutofocusStep(AutofocusStep step);
	/// The step that the plan's `afterwards` runs for a kind.
	void setAfterwardsStep(AcquisitionPlan::AfterwardsStep kind, AfterwardsStepFunction step);

	/// The dataset's layout for this plan and station (the frame's size, the scale at the plan's
	/// first zoom, the focus step).
	KXMediaKit::DatasetLayout datasetLayout() const;
	/// Validates the plan, creates the dataset and starts at once (the first slot is now). Fails,
	/// with every reason, when the plan is not valid, a step it names is not set, or the dataset
	/// cannot be created; nothing has moved then.
	KXBase::Result<void, std::string> start(const DatasetFactory &createDataset);
	/// Holds the run before its next frame; recorded as an event. The slots stay where they are.
	void pause();
	void resume();
	/// Stops before the next move or frame: what was taken is saved, the dataset is closed and the
	/// run ends as cancelled. Takes effect within one frame of the camera. A step under way (an
	/// autofocus, a step afterwards) is told through its Cancellation; the run ends once it
	/// completes.
	void cancel();

	State state() const;
	/// Once ended.
	std::optional<AcquisitionEvent::EndReason> endReason() const;
	/// The dataset's path, once started.
	const std::string &datasetPath() const;
	/// The frames of the run, once started, skipped ones included.
	std::int64_t framesPlanned() const;
	std::int64_t framesSaved() const;

	static std::string_view name(OverrunPolicy policy);

private:
	class Private;
	std::shared_ptr<Private> d_;
};

} // namespace KXAcquisitionKit
