#pragma once

#include <KXMediaKit/Export.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace KXMediaKit {

/// The six still-image file formats that ImageConverter writes; the raw values are fixed.
enum class BitmapFileType : int {
	tiff = 0,
	bmp = 1,
	gif = 2,
	jpeg = 3,
	png = 4,
	jpeg2000 = 5,
};

/// Every bitmap file type, in raw-value order.
inline constexpr std::array<BitmapFileType, 6> allBitmapFileTypes{
	BitmapFileType::tiff,
	BitmapFileType::bmp,
	BitmapFileType::gif,
	BitmapFileType::jpeg,
	BitmapFileType::png,
	BitmapFileType::jpeg2000,
};

/// The type for a raw value; any value outside 0…5 stops the program ("Unsupported file type.").
/// Any thread.
KXMEDIAKIT_EXPORT BitmapFileType bitmapFileType(int rawValue);

/// The uniform type identifier (a MIME type name, "image/png") of a file type; a value outside
/// the six stops the program ("Unsupported file type."). Any thread.
KXMEDIAKIT_EXPORT std::string uniformTypeIdentifier(BitmapFileType type);

/// The file type whose uniform type equals the identifier, or nothing. Any thread.
KXMEDIAKIT_EXPORT std::optional<BitmapFileType> bitmapFileType(std::string_view uniformTypeIdentifier);

/// The file type that a file-name extension (without its dot, any case: "jpg", "TIF") names,
/// or nothing. Any thread.
KXMEDIAKIT_EXPORT std::optional<BitmapFileType> bitmapFileTypeForExtension(std::string_view extension);

} // namespace KXMediaKit
