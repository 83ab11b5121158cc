#pragma once

#include <KXProcessingKit/Export.h>

#include <KXBase/Result.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KXProcessingKit {

/// A picture the caller owns, read in place: rows of `width` pixels, `bytesPerRow` apart
/// (at least width × the pixel's size), grey (one byte a pixel) or BGRA (four, alpha ignored).
/// A value type; it must not outlive the pixels. Any thread.
struct KXPROCESSINGKIT_EXPORT ImageView {
	enum class PixelFormat {
		grey8,
		bgra8
	};

	const std::uint8_t *pixels = nullptr;
	int width = 0;
	int height = 0;
	std::ptrdiff_t bytesPerRow = 0;
	PixelFormat format = PixelFormat::grey8;

	/// A rectangle of pixels, x and y of its top-left corner.
	struct Region {
		int x = 0, y = 0, width = 0, height = 0;
		bool operator==(const Region &) const = default;
	};

	static constexpr int bytesPerPixel(PixelFormat format) { return format == PixelFormat::bgra8 ? 4 : 1; }

	/// Why the view cannot be read ("bytes per row 100 is less than 40 pixels × 4 bytes");
	/// nothing when it can.
	KXBase::Result<void, std::string> validity() const;
	/// Why a region is not inside the picture or is empty; nothing when it is.
	KXBase::Result<void, std::string> validity(const Region &region) const;
};

} // namespace KXProcessingKit
