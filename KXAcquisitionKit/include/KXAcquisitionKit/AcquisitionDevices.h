#pragma once

#include <KXAcquisitionKit/Export.h>

#include <KXDeviceKit/QD640Values.h>

#include <KXBase/Result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace KXAcquisitionKit {

/// What a runner asks of the station: moves that end with the devices' own settled reports, and
/// the camera's next frame. Every call is made on the main thread and every completion runs on
/// the main queue, never inside the call. Lengths are micrometres of stage travel.
class KXACQUISITIONKIT_EXPORT AcquisitionDevices
{
public:
	/// Where to go; what is empty stays where it is.
	struct Target {
		std::optional<double> x;
		std::optional<double> y;
		/// A z drive of the stage and its position.
		std::optional<KXDeviceKit::QD640Axis> focusDrive;
		std::optional<double> focus;
		std::optional<std::int64_t> zoom;
	};
	/// Where the devices report they are.
	struct Place {
		double x = 0;
		double y = 0;
		std::optional<double> focus;
		std::optional<std::int64_t> zoom;
	};
	/// One BGRA frame, valid while `owner` is held (any thread may hold it).
	struct Frame {
		int width = 0;
		int height = 0;
		std::size_t bytesPerRow = 0;
		std::span<const std::uint8_t> pixels;
		std::shared_ptr<const void> owner;
		/// When the camera took it, on the steady clock, in seconds.
		double timestamp = 0;
		std::optional<double> exposureSeconds;
	};
	/// What went away, for the run's end.
	enum class Loss {
		device,
		camera
	};
	using MoveCompletion = std::function<void(KXBase::Result<Place, std::string>)>;
	using FrameCompletion = std::function<void(KXBase::Result<Frame, std::string>)>;
	using LossHandler = std::function<void(Loss, std::string reason)>;

	virtual ~AcquisitionDevices() = default;

	/// Moves, then completes once every moved drive has reported its place; an error when a
	/// device cannot move or is lost on the way.
	virtual void moveTo(const Target &target, MoveCompletion completion) = 0;
	/// Completes with the first frame the camera begins after this call.
	virtual void captureFrame(FrameCompletion completion) = 0;
	/// Drops the completions waiting (a cancelled run); they never run.
	virtual void cancelPending() = 0;
	/// Called when a device or the camera goes away while anything uses them.
	virtual void setLossHandler(LossHandler handler) = 0;
	/// Where the devices are now; the focus is that of the drive named (nothing: the one last
	/// moved, if any).
	virtual Place place(std::optional<KXDeviceKit::QD640Axis> focusDrive = std::nullopt) const = 0;
};

} // namespace KXAcquisitionKit
