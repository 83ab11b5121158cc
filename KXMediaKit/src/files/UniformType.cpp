/*
 * Resolves file extensions and MIME names to type values by scanning a small constant table, where
 * the first matching entry wins. The two supertypes are kept outside the table and carry no
 * extensions. A type made here copies its identifier but only views its extension list, which
 * stays valid because the lists have static storage.
 */
#include "UniformType.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace KXMediaKit {

namespace {

struct TableEntry {
	std::string_view identifier;
	std::span<const std::string_view> extensions;
};

// Preferred extension first; the rest are the aliases users meet on files.
constexpr std::array<std::string_view, 2> tiffExtensions{ "tiff", "tif" };
constexpr std::array<std::string_view, 2> bmpExtensions{ "bmp", "dib" };
constexpr std::array<std::string_view, 1> gifExtensions{ "gif" };
constexpr std::array<std::string_view, 3> jpegExtensions{ "jpeg", "jpg", "jpe" };
constexpr std::array<std::string_view, 1> pngExtensions{ "png" };
constexpr std::array<std::string_view, 4> jp2Extensions{ "jp2", "j2k", "jpf", "jpx" };
constexpr std::array<std::string_view, 1> webpExtensions{ "webp" };
constexpr std::array<std::string_view, 2> heicExtensions{ "heic", "heif" };
constexpr std::array<std::string_view, 2> movExtensions{ "mov", "qt" };
constexpr std::array<std::string_view, 1> mp4Extensions{ "mp4" };
constexpr std::array<std::string_view, 1> m4vExtensions{ "m4v" };
constexpr std::array<std::string_view, 1> mkvExtensions{ "mkv" };
constexpr std::array<std::string_view, 1> aviExtensions{ "avi" };
constexpr std::array<std::string_view, 1> webmExtensions{ "webm" };

// The size is spelled out: a number larger than the list would leave blank entries, and their
// empty identifier would match a lookup of "".
constexpr std::array<TableEntry, 14> table{ {
	{ "image/tiff", tiffExtensions },
	{ "image/bmp", bmpExtensions },
	{ "image/gif", gifExtensions },
	{ "image/jpeg", jpegExtensions },
	{ "image/png", pngExtensions },
	{ "image/jp2", jp2Extensions },
	{ "image/webp", webpExtensions },
	{ "image/heic", heicExtensions },
	{ "video/quicktime", movExtensions },
	{ "video/mp4", mp4Extensions },
	{ "video/x-m4v", m4vExtensions },
	{ "video/x-matroska", mkvExtensions },
	{ "video/x-msvideo", aviExtensions },
	{ "video/webm", webmExtensions },
} };

constexpr std::string_view imageIdentifier = "image/*";
constexpr std::string_view movieIdentifier = "video/*";

std::string lowercased(std::string_view text)
{
	std::string result(text);
	// The unsigned char parameter matters: std::tolower is undefined for negative values, which
	// bytes above 127 can be as plain char.
	std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
	return result;
}

} // namespace

UniformType UniformType::image()
{
	return UniformType(std::string(imageIdentifier), {});
}

UniformType UniformType::movie()
{
	return UniformType(std::string(movieIdentifier), {});
}

std::optional<UniformType> UniformType::forExtension(std::string_view extension)
{
	// The table is in lower case, so only the input is folded: "JPG" becomes "jpg", found in the
	// image/jpeg entry, whose preferred extension is "jpeg". A leading dot is not stripped, so
	// ".jpg" finds nothing.
	const std::string wanted = lowercased(extension);
	for (const TableEntry &entry : table) {
		if (std::ranges::find(entry.extensions, wanted) != entry.extensions.end())
			return UniformType(std::string(entry.identifier), entry.extensions);
	}
	return std::nullopt;
}

std::optional<UniformType> UniformType::forIdentifier(std::string_view identifier)
{
	// Identifiers are compared exactly, unlike extensions: "IMAGE/PNG" finds nothing.
	if (identifier == imageIdentifier)
		return image();
	if (identifier == movieIdentifier)
		return movie();
	for (const TableEntry &entry : table) {
		if (entry.identifier == identifier)
			return UniformType(std::string(entry.identifier), entry.extensions);
	}
	return std::nullopt;
}

std::optional<std::string> UniformType::preferredExtension() const
{
	// The supertypes have an empty span, on which front() would be undefined.
	if (extensions_.empty())
		return std::nullopt;
	return std::string(extensions_.front());
}

bool UniformType::conforms(const UniformType &other) const
{
	if (*this == other)
		return true;
	// A supertype is written "major/*"; every type of that major name conforms to it.
	const std::string_view super = other.identifier_;
	if (!super.ends_with("/*"))
		return false;
	return std::string_view(identifier_).starts_with(super.substr(0, super.size() - 1));
}

} // namespace KXMediaKit
