#pragma once

#include <KXCameraKit/Export.h>
#include <KXCameraKit/PixelBuffer.h>

#include <cstdint>

namespace KXCameraKit {

/// The settings of one photo capture: the requested pixel format and an identifier unique in
/// the process (copies share it). A value type; any thread.
class KXCAMERAKIT_EXPORT CapturePhotoSettings
{
public:
	/// Settings with a new unique identifier. The format table may ask for BGRA (the default and
	/// the only format delivered).
	explicit CapturePhotoSettings(PixelBufferAttributes format = PixelBuffer::bgraAttributes());

	std::int64_t uniqueID() const { return uniqueID_; }
	const PixelBufferAttributes &format() const { return format_; }

private:
	std::int64_t uniqueID_;
	PixelBufferAttributes format_;
};

} // namespace KXCameraKit
