#pragma once

#include <KXCameraKit/CaptureDeviceFormat.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/MediaType.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXCameraKit {

class CaptureDevice;
/// Devices are shared: the list, inputs and notifications hand out the same object.
using CaptureDevicePtr = std::shared_ptr<CaptureDevice>;

/// A camera: a real one found by the device monitor (V4L2, PipeWire or libcamera, each camera
/// listed once) or a virtual camera made by addVirtualCamera(). Two devices are equal when their
/// unique identifiers are. Every method may be called from any thread.
class KXCAMERAKIT_EXPORT CaptureDevice : public std::enable_shared_from_this<CaptureDevice>
{
public:
	/// Posted on the default notification center, on the main thread, with the device as object,
	/// when a camera appears after monitoring started (cameras present at its start are not
	/// announced) or a virtual camera is added.
	static constexpr const char *wasConnectedNotification = "KXCameraKit.CaptureDeviceWasConnected";
	/// Posted like wasConnectedNotification when a camera goes away or a virtual camera is removed.
	static constexpr const char *wasDisconnectedNotification = "KXCameraKit.CaptureDeviceWasDisconnected";

	/// Every video device: the real cameras, in the monitor's order, then the virtual cameras in
	/// the order they were added. The first call starts device monitoring; a monitor that cannot
	/// start yields no real cameras, never a failure. Any thread.
	static std::vector<CaptureDevicePtr> devices();
	/// The device with that unique identifier, if it is listed. Any thread.
	static CaptureDevicePtr device(const std::string &uniqueID);
	/// Starts device monitoring, so connections and disconnections are announced from now on.
	/// Idempotent; devices() does it too. Any thread.
	static void startMonitoring();

	/// The environment variable that, set to any value, lists one virtual camera of the default
	/// formats from the start, after the real ones: how a program that knows nothing of virtual
	/// cameras is given one (the README's tour in the test suite, a demonstration).
	static constexpr const char *virtualCameraVariable = "KX_VIRTUAL_CAMERA";

	/// The formats of a virtual camera when none are given: 1280x720, 1920x1080 and 3840x2160
	/// BGRA at 30 frames per second.
	static std::vector<CaptureDeviceFormat> defaultVirtualCameraFormats();
	/// Adds a virtual camera, a live test source with a fixed picture that differs left from
	/// right and top from bottom, so every flip shows in its pixels. Its active format is the
	/// first of the formats (video formats with one frame rate; encoding "BGRA"). Posts
	/// wasConnectedNotification. Any thread.
	static CaptureDevicePtr addVirtualCamera(std::string localizedName = "Virtual Camera",
						 std::vector<CaptureDeviceFormat> formats = {});
	/// Removes a virtual camera: it leaves devices(), sessions using it lose their input's frames,
	/// new inputs on it fail, and wasDisconnectedNotification is posted. Other devices are left
	/// alone. Any thread.
	static void removeVirtualCamera(const CaptureDevicePtr &device);

	~CaptureDevice();
	CaptureDevice(const CaptureDevice &) = delete;
	CaptureDevice &operator=(const CaptureDevice &) = delete;

	/// Stable across a replug: "bus:<bus information>" of a V4L2 camera (a further capture node
	/// of the same camera gets "#2", "#3" ...), "node:<name>" of another PipeWire camera node,
	/// else "path:<node path>"; "virtual:<n>" for a virtual camera. A camera that comes back is
	/// a new device object with the same identifier.
	const std::string &uniqueID() const;
	const std::string &localizedName() const;
	/// The media types of the device's formats: always video here.
	bool hasMediaType(MediaType mediaType) const;
	/// Whether the device is still listed.
	bool isConnected() const;
	bool isVirtual() const;

	/// Every format the device offers, largest first for real cameras.
	std::vector<CaptureDeviceFormat> formats() const;
	/// The format an input on this device streams in. A real camera starts in its largest format
	/// that delivers at least 25 frames per second; a virtual one in its first format.
	CaptureDeviceFormat activeFormat() const;
	/// Changes the active format; only between lockForConfiguration() and
	/// unlockForConfiguration(), and only to one of formats(). False otherwise. A running session
	/// on the device reopens it in the new format when the lock is given back.
	bool setActiveFormat(const CaptureDeviceFormat &format);
	/// The frame rate an input on this device streams at: the one chosen with the active format,
	/// else the format's fastest. Any thread.
	double activeFrameRate() const;
	/// Chooses the rate of the active format; only inside the configuration lock, and only a rate
	/// within one of the format's ranges. A later setActiveFormat() to another format goes back to
	/// that format's fastest. A running session reopens the device when the lock is given back.
	/// Any thread.
	bool setActiveFrameRate(double frameRate);

	/// Takes the device's configuration lock. Nothing on success; an error when the device is no
	/// longer connected. Locks nest: each successful call needs one unlockForConfiguration().
	std::optional<CaptureServiceError> lockForConfiguration();
	/// Gives the configuration lock back; applies a changed active format to running sessions.
	void unlockForConfiguration();
	/// Whether the configuration lock is held.
	bool isLockedForConfiguration() const;

	/// Equal when the unique identifiers are equal.
	bool operator==(const CaptureDevice &other) const;

	class Private;
	/// The layer's internal state (opaque outside the library).
	Private &internals() const { return *d_; }
	/// Made by the layer only: Private is opaque outside it.
	explicit CaptureDevice(std::unique_ptr<Private> d);

private:
	std::unique_ptr<Private> d_;
};

} // namespace KXCameraKit
