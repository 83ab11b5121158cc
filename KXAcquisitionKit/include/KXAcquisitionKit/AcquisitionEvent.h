#pragma once

#include <KXAcquisitionKit/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KXAcquisitionKit {

/// One step of a run, as the runner reports it: a plain value of numbers and texts only, so that
/// the tool prints it as JSON and a binding wraps it field by field. Times are seconds since the
/// run's start (its first slot); lengths micrometres. Fields that do not apply to a kind are
/// left empty. Any thread.
struct KXACQUISITIONKIT_EXPORT AcquisitionEvent {
	enum class Kind {
		/// The run starts: its frames planned, the dataset's path.
		planned,
		/// A time point begins: when (elapsed) against its slot (slot).
		started,
		/// The devices have reported that they settled at a frame's place.
		moved,
		/// The camera gave the frame.
		captured,
		/// The frame's plane is in the dataset.
		saved,
		/// A time point starts after its slot (the overrun policy runs it late).
		late,
		/// A time point was left out because it could not start in time (the skip policy).
		skipped,
		paused,
		resumed,
		/// The autofocus step found the position's focus (z).
		focused,
		/// The autofocus step found no focus at a position, or failed there: message says why, z
		/// is the focus kept (the last one found). The run goes on (Options::autofocusFailure).
		unfocused,
		/// A step after the acquisition is under way: step, phase, done of total.
		processing,
		/// A step after the acquisition wrote a file: step, output (and position, for one
		/// position's merge).
		processed,
		/// The run is over; reason says why.
		ended,
	};
	/// Why a run ended.
	enum class EndReason {
		/// Every frame planned was saved (skipped time points aside).
		completed,
		cancelled,
		/// The stage or the microscope went away or failed.
		deviceLost,
		/// The camera went away or stopped giving frames.
		cameraLost,
		/// The dataset could not be written; what was written before stays readable.
		savingFailed,
		/// The application's autofocus step failed (with Options::autofocusFailure endRun).
		autofocusFailed,
		/// Every frame was saved, but a step after the acquisition failed (message says which and
		/// why); the dataset is intact.
		afterwardsFailed,
	};

	Kind kind = Kind::planned;
	/// The frame's number in the run, from 0, in the plan's order.
	std::int64_t frame = -1;
	/// The frame's place in the plan: time point, stage position, zoom position and focus plane.
	std::int64_t timePoint = -1;
	std::int64_t position = -1;
	std::int64_t zoom = -1;
	std::int64_t plane = -1;
	/// When the event happened.
	double elapsed = 0;
	/// started, late, skipped: the time point's slot; late, skipped: how far behind it the time
	/// point is.
	std::optional<double> slot;
	std::optional<double> lateness;
	/// captured, saved: the frame's own time stamp.
	std::optional<double> frameTime;
	/// moved, captured, saved: where the devices report they are.
	std::optional<double> x;
	std::optional<double> y;
	std::optional<double> z;
	/// The dataset's file.
	std::string path;
	/// planned: the frames of the run; every event: the frames saved so far.
	std::int64_t framesPlanned = 0;
	std::int64_t framesSaved = 0;
	/// processing, processed: the step after the acquisition ("merge-stack", "stitch-grid").
	std::string step;
	/// processing: what the step does now ("register", "merge", "write") and how far.
	std::string phase;
	std::optional<std::int64_t> done;
	std::optional<std::int64_t> total;
	/// processed: the file written, beside the dataset.
	std::string output;
	/// ended.
	std::optional<EndReason> reason;
	/// ended: for people; also why a device was lost.
	std::string message;

	/// "planned", "started", "moved", …, "ended".
	static std::string_view name(Kind kind);
	/// "completed", "cancelled", "device-lost", "camera-lost", "saving-failed", "autofocus-failed",
	/// "afterwards-failed".
	static std::string_view name(EndReason reason);
	/// One line of JSON: {"event": name, …}, every field in this order, null where it does not
	/// apply.
	std::string toJson() const;
};

} // namespace KXAcquisitionKit
