#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureInput.h>
#include <KXCameraKit/CaptureServiceError.h>
#include <KXCameraKit/Export.h>

#include <KXBase/Result.h>

#include <memory>

namespace KXCameraKit {

/// The input of one camera. Creating it opens the device once to check that it can be used and
/// closes it again; the session opens it for real when it runs.
class KXCAMERAKIT_EXPORT CaptureDeviceInput : public CaptureInput
{
public:
	/// An input on the device, or the reason it cannot be one (the device is disconnected, its
	/// node cannot be opened, the source element is missing). May block for the time it takes to
	/// open the device. Any thread.
	static KXBase::Result<std::shared_ptr<CaptureDeviceInput>, CaptureServiceError>
	make(const CaptureDevicePtr &device);
	~CaptureDeviceInput() override;

	/// The device; never null. Any thread.
	const CaptureDevicePtr &device() const;

private:
	explicit CaptureDeviceInput(std::shared_ptr<Private> d);
};

} // namespace KXCameraKit
