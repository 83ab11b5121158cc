#pragma once

#include <KXCameraKit/CameraControl.h>
#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>

#include <KXBase/Result.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KXCameraKit {

/// The controls of one camera (exposure, gain, white balance, focus, ...), read back from the
/// device and set live, also while a session streams from it:
/// - a V4L2 camera through the control ioctls on a descriptor of its own on the node;
/// - a PipeWire camera node through its PropInfo and Props parameters;
/// - a virtual camera through its exposure time and gain, which its picture follows.
/// Every method may be called from any thread; calls are serialised. A call may block for the
/// device's answer: ioctls, or PipeWire round trips of at most one second each (a frozen
/// producer answers nothing, so a call on it takes its bound; PipeWire's daemon then holds this
/// object's later requests until the producer has answered).
class KXCAMERAKIT_EXPORT CameraControls
{
public:
	/// The controls of the device, or why it has none that can be reached (a camera of another
	/// provider, a device that is gone, no PipeWire daemon). Any thread.
	static KXBase::Result<std::unique_ptr<CameraControls>, CaptureServiceError> make(const CaptureDevicePtr &device);
	~CameraControls();
	CameraControls(const CameraControls &) = delete;
	CameraControls &operator=(const CameraControls &) = delete;

	/// The device; never null. Any thread.
	const CaptureDevicePtr &device() const;

	/// Every control, with its current value read from the device, in the device's order.
	/// Any thread.
	KXBase::Result<std::vector<CameraControl>, CaptureServiceError> controls();
	/// Sets one control to the value moved into its range and onto its step grid, and gives the
	/// value the device reads back. unknownControl for a name it does not have, valueRejected
	/// for a read-only control or one the device refuses now (for example a manual exposure while
	/// the automatic mode is on). Any thread.
	KXBase::Result<double, CaptureServiceError> setValue(std::string_view name, double value);
	/// Sets the values in their order, automatic modes first (switching one off frees the value
	/// it governs); names the device does not have are skipped, and a refused value does not stop
	/// the others. Nothing is read back and nothing waits for a PipeWire node to confirm, so a
	/// frozen producer holds it up no longer than one read of the controls. The first failure,
	/// or nothing. Any thread.
	std::optional<CaptureServiceError> apply(const std::vector<std::pair<std::string, double>> &values);
	/// The exposure, gain and white balance in force: read from the device, or for a PipeWire
	/// node as last reported by it (no round trip). Any thread.
	CaptureSettings settingsInForce();

	class Backend;

private:
	CameraControls(CaptureDevicePtr device, std::unique_ptr<Backend> backend);
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXCameraKit
