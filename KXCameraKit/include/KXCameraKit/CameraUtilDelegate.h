#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/SampleBuffer.h>

#include <KXBase/URL.h>

#include <optional>

namespace KXCameraKit {

class CameraUtil;

/// Observer of a CameraUtil, held weakly. The defaults do nothing. Threads: the device, reopen,
/// failure, stall and recording calls on the main thread; open and close on the thread that
/// called open() or close() (the main thread for a disconnection); frames on the queue given to
/// startOutputFrame().
class KXCAMERAKIT_EXPORT CameraUtilDelegate
{
public:
	virtual ~CameraUtilDelegate() = default;

	/// A capture device was connected. No camera is opened for it.
	virtual void cameraUtilDeviceWasConnected(CameraUtil &, const CaptureDevicePtr & /*device*/) {}
	/// A capture device was disconnected; when it was the open camera, it has been closed first.
	virtual void cameraUtilDeviceWasDisconnected(CameraUtil &, const CaptureDevicePtr & /*device*/) {}
	/// open() succeeded.
	virtual void cameraUtilDidOpen(CameraUtil &, const CaptureDevicePtr & /*device*/) {}
	/// close() closed the open camera.
	virtual void cameraUtilDidClose(CameraUtil &, const CaptureDevicePtr & /*device*/) {}
	/// A recording started into the file.
	virtual void cameraUtilDidStartRecording(CameraUtil &, const KXBase::URL & /*fileURL*/) {}
	/// A recording ended, with the reason when it was cut short. The file exists during this call
	/// and is deleted as soon as it returns: copy or move it here to keep it. A recording that
	/// ends with the CameraUtil's destruction is not reported.
	virtual void cameraUtilDidFinishRecording(CameraUtil &, const KXBase::URL & /*fileURL*/,
						  const std::optional<CaptureServiceError> & /*error*/)
	{
	}
	/// One unflipped BGRA frame, while the frame output runs.
	virtual void cameraUtilDidOutput(CameraUtil &, const SampleBufferPtr & /*sampleBuffer*/) {}
	/// The camera that was open when it was disconnected came back and was opened again, with
	/// the same format and flips (after cameraUtilDeviceWasConnected() and cameraUtilDidOpen()).
	/// Main thread.
	virtual void cameraUtilDidReopen(CameraUtil &, const CaptureDevicePtr & /*device*/) {}
	/// The session failed and stopped, with the cause (deviceInUse for a camera that another
	/// program holds). Main thread.
	virtual void cameraUtilSessionDidFail(CameraUtil &, const CaptureServiceError & /*error*/) {}
	/// The open camera stopped sending frames; the session opens it again now and then. Main
	/// thread.
	virtual void cameraUtilCameraDidStall(CameraUtil &) {}
	/// Frames come again after cameraUtilCameraDidStall(). Main thread.
	virtual void cameraUtilCameraDidResume(CameraUtil &) {}
};

} // namespace KXCameraKit
