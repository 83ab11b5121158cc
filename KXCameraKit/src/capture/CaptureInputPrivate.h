#pragma once

#include <KXCameraKit/CaptureDevice.h>
#include <KXCameraKit/CaptureInput.h>

#include <atomic>

namespace KXCameraKit {

/// An input's device; the session that holds the input is recorded so it is in one at a time.
class CaptureInput::Private
{
public:
	explicit Private(CaptureDevicePtr device) : device(std::move(device)) {}

	const CaptureDevicePtr device;
	/// Claimed by the session that adds the input.
	std::atomic<bool> inSession{ false };
};

} // namespace KXCameraKit
