/*
 * Wraps a device as a session input, and hands one out after the device has passed a trial
 * opening.
 */
#include "CaptureInputPrivate.h"

#include "CaptureDevicePrivate.h"

#include <KXCameraKit/CaptureDeviceInput.h>

namespace KXCameraKit {

CaptureInput::CaptureInput(std::shared_ptr<Private> d) : d_(std::move(d)) {}
CaptureInput::~CaptureInput() = default;

KXBase::Result<std::shared_ptr<CaptureDeviceInput>, CaptureServiceError>
CaptureDeviceInput::make(const CaptureDevicePtr &device)
{
	if (!device)
		return KXBase::Failure(CaptureServiceError(CaptureServiceError::Code::deviceNotAvailable, "no device"));
	// A device that cannot be opened is reported here, to the caller, before an input exists for a
	// session to claim.
	if (auto error = device->internals().probe())
		return KXBase::Failure(*error);
	return std::shared_ptr<CaptureDeviceInput>(new CaptureDeviceInput(std::make_shared<Private>(device)));
}

CaptureDeviceInput::CaptureDeviceInput(std::shared_ptr<Private> d) : CaptureInput(std::move(d)) {}
CaptureDeviceInput::~CaptureDeviceInput() = default;

const CaptureDevicePtr &CaptureDeviceInput::device() const { return d_->device; }

} // namespace KXCameraKit
