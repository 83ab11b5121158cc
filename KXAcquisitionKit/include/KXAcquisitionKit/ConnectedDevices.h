#pragma once

#include <KXAcquisitionKit/AcquisitionDevices.h>
#include <KXAcquisitionKit/Export.h>
#include <KXAcquisitionKit/StageCalibration.h>

#include <KXCameraKit/CaptureSession.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>

#include <memory>
#include <optional>

namespace KXAcquisitionKit {

/// The station as the libraries see it: an active stage controller, optionally an active zoom
/// microscope, and a running capture session on the camera. Moves are the controller's assigned
/// steps, settled when the controller reports every moved drive at its count (the zoom: when the
/// microscope's position has settled); frames come from a video output of its own on the session,
/// on a worker queue, so that other outputs (a live preview) neither delay nor are delayed by it.
///
/// While it lives it is the stage's delegate. A device whose connection fails, a camera that
/// disconnects or whose session fails, and a frame that does not come within a second and ten
/// frame intervals, are reported to the loss handler. Main thread.
class KXACQUISITIONKIT_EXPORT ConnectedDevices : public AcquisitionDevices
{
public:
	struct Parts {
		KXDeviceKit::QD640Ptr stage;
		/// Nothing: the zoom is not moved.
		std::shared_ptr<KXDeviceKit::RZDevice> microscope;
		KXCameraKit::CaptureSessionPtr session;
		StageCalibration calibration;
		/// The camera's exposure, written with each plane.
		std::optional<double> exposureSeconds;
		/// The most a move may take before it counts as failed.
		double moveTimeout = 60;
	};

	static std::shared_ptr<ConnectedDevices> make(Parts parts);
	~ConnectedDevices() override;

	void moveTo(const Target &target, MoveCompletion completion) override;
	void captureFrame(FrameCompletion completion) override;
	void cancelPending() override;
	void setLossHandler(LossHandler handler) override;
	Place place(std::optional<KXDeviceKit::QD640Axis> focusDrive = std::nullopt) const override;

	class Private;

private:
	explicit ConnectedDevices(std::shared_ptr<Private> d);
	std::shared_ptr<Private> d_;
};

} // namespace KXAcquisitionKit
