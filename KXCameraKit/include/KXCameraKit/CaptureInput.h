#pragma once

#include <KXCameraKit/Export.h>

#include <memory>

namespace KXCameraKit {

/// Something a capture session takes pictures from. The only kind is CaptureDeviceInput.
class KXCAMERAKIT_EXPORT CaptureInput
{
public:
	virtual ~CaptureInput();
	CaptureInput(const CaptureInput &) = delete;
	CaptureInput &operator=(const CaptureInput &) = delete;

	class Private;
	/// The layer's internal state (opaque outside the library).
	Private &internals() const { return *d_; }

protected:
	explicit CaptureInput(std::shared_ptr<Private> d);
	std::shared_ptr<Private> d_;
};

} // namespace KXCameraKit
