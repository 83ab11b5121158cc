/*
 * Maps raw numbers, MIME names and file extensions to bitmap file types. An extension is resolved
 * to a MIME name by the UniformType table first, so its aliases and case folding apply here too.
 */
#include <KXMediaKit/BitmapFileType.h>

#include "files/UniformType.h"

#include <KXBase/Fatal.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view unsupported = "Unsupported file type.";

} // namespace

BitmapFileType bitmapFileType(int rawValue)
{
	if (rawValue < 0 || rawValue >= int(allBitmapFileTypes.size()))
		KX_FATAL("bitmapFileType", unsupported);
	// The raw value is a position in allBitmapFileTypes, so reordering that list changes what
	// stored numbers mean.
	return allBitmapFileTypes[std::size_t(rawValue)];
}

std::string uniformTypeIdentifier(BitmapFileType type)
{
	switch (type) {
	case BitmapFileType::tiff:
		return "image/tiff";
	case BitmapFileType::bmp:
		return "image/bmp";
	case BitmapFileType::gif:
		return "image/gif";
	case BitmapFileType::jpeg:
		return "image/jpeg";
	case BitmapFileType::png:
		return "image/png";
	case BitmapFileType::jpeg2000:
		return "image/jp2";
	}
	KX_FATAL("uniformTypeIdentifier", unsupported);
}

std::optional<BitmapFileType> bitmapFileType(std::string_view identifier)
{
	const auto wanted = UniformType::forIdentifier(identifier);
	if (!wanted)
		return std::nullopt;
	for (BitmapFileType type : allBitmapFileTypes) {
		// The names above must match table identifiers: an empty lookup never equals wanted. Types
		// such as image/webp are in the table but match no case, and give nothing.
		if (UniformType::forIdentifier(uniformTypeIdentifier(type)) == wanted)
			return type;
	}
	return std::nullopt;
}

std::optional<BitmapFileType> bitmapFileTypeForExtension(std::string_view extension)
{
	const auto type = UniformType::forExtension(extension);
	if (!type)
		return std::nullopt;
	return bitmapFileType(type->identifier());
}

} // namespace KXMediaKit
