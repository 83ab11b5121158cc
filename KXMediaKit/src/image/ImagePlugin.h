#pragma once

#include "ImageRows.h"

#include <KXMediaKit/BitmapFileType.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace KXMediaKit::ImagePlugin {

// What the library asks of the image codecs plugin, which holds every use of the image library.
// Settings and metadata travel in the image library's attribute form, which the built-in codecs
// read and write too. The plugin is opened on first use, so a program that never touches a
// picture never loads the image library and the hundreds of libraries behind it. Both sides are
// built from the same tree: the plugin refuses a library of another version.

/// An attribute as the image library's writers and readers name and type it.
using AttributeValue = std::variant<std::string, int, float>;
/// Attributes in the order they are set; a later one of the same name replaces the earlier.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

struct DecodeRequest {
	std::span<const std::uint8_t> fileData;
	/// The reader picked by content ("png"); no other is tried.
	const char *reader;
	/// The name the reader sees for the memory ("memory.jp2").
	const char *memoryName;
	std::uint64_t maxPixelCount;
};

struct Decoded {
	int width;
	int height;
	/// 3 or 4: grey is spread to RGB.
	int channelCount;
	std::vector<std::uint8_t> pixels;
	/// The file's single-valued text, integer and float attributes, in the reader's order,
	/// the reader's own ("oiio:…") among them.
	Attributes attributes;
	/// The fields a scale is read from, as the image library converts them.
	std::string description;
	std::string resolutionUnit;
	float xResolution;
	float yResolution;
};

struct EncodeRequest {
	ImageRows rows;
	/// Channels written: 3 or 4 (JPEG always 3).
	int channels;
	BitmapFileType type;
	/// The writer's name for the target ("snapshot.jp2"); its extension picks the writer.
	const char *memoryName;
	/// Settings, metadata and scale, applied in order.
	const Attributes &attributes;
	/// Room reserved for the output up front.
	std::size_t reserve;
};

/// The plugin's functions. Any thread.
struct Table {
	/// Pixels and attributes; nothing when the reader refuses the file or throws.
	std::optional<Decoded> (*decode)(const DecodeRequest &request);
	/// The file's bytes; nothing when encoding fails.
	std::optional<std::vector<unsigned char>> (*encode)(const EncodeRequest &request);
};

/// The plugin's one exported function: its table, or nothing for a library of another version.
using EntryPoint = const Table *(*)(const char *libraryVersion);
inline constexpr const char *entryPointName = "kxmediakit_image_codecs";

} // namespace KXMediaKit::ImagePlugin
