#pragma once

#include <KXCameraKit/CaptureError.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/FlipOptions.h>
#include <KXCameraKit/PixelBuffer.h>

#include <KXBase/Result.h>

#include <functional>

namespace KXCameraKit {

/// A picture or the reason there is none.
using CaptureResult = KXBase::Result<PixelBufferPtr, CaptureError>;

/// Something that takes still pictures: PhotoOutput or ImageOutput.
class KXCAMERAKIT_EXPORT Capturable
{
public:
	using Completion = std::function<void(CaptureResult)>;

	virtual ~Capturable() = default;
	/// Takes one picture with the flips applied. The completion runs at most once, always on the
	/// main queue and never inside this call: soon when the capture cannot start, otherwise when
	/// the picture (or the layer's failure) arrives.
	virtual void capture(FlipOptions flipOptions, Completion completion) = 0;
};

} // namespace KXCameraKit
