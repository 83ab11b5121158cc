// The library's own PNG and JPEG readers and writers against the image codecs plugin's (the
// image library's): every file the light readers take gives exactly the pixels, attributes and
// resolution fields the plugin gives, files written by the image library's writers (every file
// saved before the light path) among them; what they cannot represent is handed over, never
// read differently. The plugin is opened by path, as the library opens it.
#include "ExifBlock.h"
#include "ImageAttributes.h"
#include "LightCodecs.h"

#include <KXMediaKit/Version.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/tiffutils.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <random>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

const ImageCodecs::Table &plugin()
{
	static const ImageCodecs::Table *table = [] {
		void *handle = ::dlopen(KX_TEST_IMAGE_CODECS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
		EXPECT_TRUE(handle) << ::dlerror();
		const auto entry = reinterpret_cast<ImageCodecs::EntryPoint>(::dlsym(handle, ImageCodecs::entryPointName));
		return entry(KXMEDIAKIT_VERSION_STRING);
	}();
	return *table;
}

struct PictureLayout {
	int channels = 3;
	OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;
	std::vector<std::pair<std::string, ImageCodecs::AttributeValue>> attributes;
};

/// A noisy picture written by the image library's own writer, as the plugin saved them before.
std::vector<unsigned char> written(const char *name, int width, int height, const PictureLayout &layout)
{
	OIIO::ImageSpec format(width, height, layout.channels, layout.type);
	if (layout.channels == 2 || layout.channels == 4) {
		format.alpha_channel = layout.channels - 1;
		format.attribute("oiio:UnassociatedAlpha", 1);
	}
	for (const auto &[attribute, value] : layout.attributes)
		std::visit([&, &attribute = attribute](const auto &v) { format.attribute(attribute, v); }, value);
	std::vector<std::uint8_t> pixels(std::size_t(width) * height * std::size_t(layout.channels));
	std::mt19937 random(7);
	std::ranges::generate(pixels, [&] { return std::uint8_t(random()); });
	std::vector<unsigned char> bytes;
	OIIO::Filesystem::IOVecOutput target(bytes);
	auto output = OIIO::ImageOutput::create(name, &target);
	EXPECT_TRUE(output && output->open(name, format) && output->write_image(OIIO::TypeDesc::UINT8, pixels.data()) &&
		    output->close());
	return bytes;
}

std::vector<unsigned char> fileBytes(const fs::path &path)
{
	std::ifstream file(path, std::ios::binary);
	return { std::istreambuf_iterator<char>(file), {} };
}

ImageCodecs::Attributes withoutReadersOwn(const ImageCodecs::Attributes &attributes)
{
	ImageCodecs::Attributes result;
	for (const auto &attribute : attributes) {
		if (!attribute.first.starts_with("oiio:"))
			result.push_back(attribute);
	}
	return result;
}

/// Light and plugin decodings of the bytes agree; whether the light reader took them.
bool decodesAlike(std::span<const std::uint8_t> bytes, bool jpeg)
{
	const ImageCodecs::DecodeRequest request{ bytes, jpeg ? "jpeg" : "png", jpeg ? "memory.jpg" : "memory.png", 1u << 26 };
	const auto light = jpeg ? LightCodecs::decodeJpeg(request) : LightCodecs::decodePng(request);
	if (std::holds_alternative<LightCodecs::HandOver>(light))
		return false;
	const auto reference = plugin().decode(request);
	const auto *ours = std::get_if<ImageCodecs::Decoded>(&light);
	EXPECT_EQ(bool(ours), bool(reference));
	if (!ours || !reference)
		return true;
	EXPECT_EQ(ours->width, reference->width);
	EXPECT_EQ(ours->height, reference->height);
	EXPECT_EQ(ours->channelCount, reference->channelCount);
	EXPECT_TRUE(ours->pixels == reference->pixels);
	EXPECT_EQ(withoutReadersOwn(ours->attributes), withoutReadersOwn(reference->attributes));
	EXPECT_EQ(ours->description, reference->description);
	EXPECT_EQ(ours->resolutionUnit, reference->resolutionUnit);
	EXPECT_EQ(ours->xResolution, reference->xResolution);
	EXPECT_EQ(ours->yResolution, reference->yResolution);
	return true;
}

using Attribute = std::pair<std::string, ImageCodecs::AttributeValue>;
const std::string record = "kx-scale/1 pixel-width-um=1.3 pixel-height-um=1.7";

} // namespace

TEST(LightCodecs, PngReadAsTheImageLibraryReadsIt)
{
	struct Case {
		const char *name;
		PictureLayout layout;
		bool light;
	};
	const std::vector<Case> cases{
		{ "rgb", { 3, OIIO::TypeDesc::UINT8, {} }, true },
		{ "rgba", { 4, OIIO::TypeDesc::UINT8, {} }, true },
		{ "grey", { 1, OIIO::TypeDesc::UINT8, {} }, true },
		{ "grey and alpha", { 2, OIIO::TypeDesc::UINT8, {} }, true },
		{ "scale and texts",
		  { 3,
		    OIIO::TypeDesc::UINT8,
		    { { "XResolution", 7692.31f }, { "YResolution", 5882.35f }, { "ResolutionUnit", std::string("cm") },
		      { "ImageDescription", "slide no 7\n" + record }, { "Artist", std::string("lab bench 2") },
		      { "DocumentName", std::string("slide") }, { "Software", std::string("kx") },
		      { "DateTime", std::string("2026:12:25 10:00:00") } } },
		  true },
		{ "inches", { 3, OIIO::TypeDesc::UINT8, { { "XResolution", 300.0f }, { "ResolutionUnit", std::string("in") } } }, true },
		{ "sixteen bits", { 3, OIIO::TypeDesc::UINT16, {} }, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const auto bytes = written("case.png", 37, 23, c.layout);
		EXPECT_EQ(decodesAlike(bytes, false), c.light);
	}
}

TEST(LightCodecs, JpegReadAsTheImageLibraryReadsIt)
{
	struct Case {
		const char *name;
		PictureLayout layout;
		bool light;
	};
	const std::vector<Case> cases{
		{ "plain", { 3, OIIO::TypeDesc::UINT8, {} }, true },
		{ "4:2:0 at quality 90", { 3, OIIO::TypeDesc::UINT8, { { "CompressionQuality", 90 }, { "jpeg:subsampling", std::string("4:2:0") } } }, true },
		{ "4:2:2", { 3, OIIO::TypeDesc::UINT8, { { "jpeg:subsampling", std::string("4:2:2") } } }, true },
		{ "scale as our saves write it",
		  { 3,
		    OIIO::TypeDesc::UINT8,
		    { { "XResolution", 7692.31f }, { "YResolution", 5882.35f }, { "ResolutionUnit", std::string("cm") },
		      { "PixelAspectRatio", 1.3f / 1.7f }, { "ImageDescription", "slide no 7\n" + record } } },
		  true },
		{ "inches", { 3, OIIO::TypeDesc::UINT8, { { "XResolution", 300.0f }, { "YResolution", 300.0f }, { "ResolutionUnit", std::string("in") } } }, true },
		{ "an artist in EXIF and IPTC", { 3, OIIO::TypeDesc::UINT8, { { "Artist", std::string("lab bench 2") } } }, false },
		{ "an exposure time", { 3, OIIO::TypeDesc::UINT8, { { "ExposureTime", 0.02f } } }, false },
		{ "grey", { 1, OIIO::TypeDesc::UINT8, {} }, false },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const auto bytes = written("case.jpg", 37, 23, c.layout);
		EXPECT_EQ(decodesAlike(bytes, true), c.light);
	}
}

// The seed files of the decoding fuzzer: a trailer after the end marker, files of other writers.
TEST(LightCodecs, SeedFilesReadAlike)
{
	for (const auto &entry : fs::directory_iterator(KX_TEST_FUZZ_SEEDS)) {
		const std::string extension = entry.path().extension().string();
		if (extension != ".png" && extension != ".jpeg" && extension != ".jpg")
			continue;
		SCOPED_TRACE(entry.path().filename().string());
		const auto bytes = fileBytes(entry.path());
		decodesAlike(bytes, extension != ".png");
	}
}

// What the light readers take is bounded: a header claiming more than the limit is refused
// before its pixels are allocated, a short file fails.
TEST(LightCodecs, LimitsAndShortFilesFail)
{
	for (const bool jpeg : { false, true }) {
		SCOPED_TRACE(jpeg ? "jpeg" : "png");
		const auto bytes = written(jpeg ? "big.jpg" : "big.png", 300, 200, {});
		const ImageCodecs::DecodeRequest limited{ bytes, jpeg ? "jpeg" : "png", "memory", 300 * 200 - 1 };
		const auto refused = jpeg ? LightCodecs::decodeJpeg(limited) : LightCodecs::decodePng(limited);
		EXPECT_TRUE(std::holds_alternative<LightCodecs::Failed>(refused));
		const std::span<const std::uint8_t> head(bytes.data(), bytes.size() / 3);
		const ImageCodecs::DecodeRequest cut{ head, jpeg ? "jpeg" : "png", "memory", 1u << 26 };
		const auto shortFile = jpeg ? LightCodecs::decodeJpeg(cut) : LightCodecs::decodePng(cut);
		// libjpeg fills a cut scan with grey (the library refuses such a file before any reader),
		// libpng fails it.
		if (!jpeg) {
			EXPECT_TRUE(std::holds_alternative<LightCodecs::Failed>(shortFile));
		}
	}
}

// A metadata segment that would take the image library's reader past its end (its IPTC reader
// trusts the block's own size) is refused, even behind one that would be handed over.
TEST(LightCodecs, JpegWithMetadataPastItsSegmentIsRefused)
{
	const PictureLayout described{ 3, OIIO::TypeDesc::UINT8, { { "ImageDescription", std::string("slide no 7") } } };
	for (const bool behindForeignExif : { false, true }) {
		SCOPED_TRACE(behindForeignExif ? "behind an EXIF block we leave" : "alone");
		PictureLayout layout = described;
		if (behindForeignExif)
			layout.attributes.emplace_back("Make", std::string("kx"));
		auto bytes = written("iptc.jpg", 16, 16, layout);
		const std::string_view signature("Photoshop 3.0\0008BIM", 18);
		const auto block = std::ranges::search(bytes, signature);
		ASSERT_FALSE(block.empty());
		// The records' size, two bytes at 24 into the block: past the segment's end.
		const std::size_t size = std::size_t(block.begin() - bytes.begin()) + 24;
		bytes[size] = 0x7F;
		const ImageCodecs::DecodeRequest request{ bytes, "jpeg", "memory.jpg", 1u << 20 };
		EXPECT_TRUE(std::holds_alternative<LightCodecs::Failed>(LightCodecs::decodeJpeg(request)));
	}
}

TEST(LightCodecs, ExifBlockIsTheImageLibrarysLayout)
{
	// Description before the resolutions, as a scale on a described save gives them.
	const std::vector<ExifField> fields{ { ExifTag::imageDescription, "slide no 7", 0 },
					     { ExifTag::xResolution, {}, 7692.31f },
					     { ExifTag::yResolution, {}, 4000.0f } };
	OIIO::ImageSpec format(1, 1, 3, OIIO::TypeDesc::UINT8);
	format.attribute("ImageDescription", "slide no 7");
	format.attribute("XResolution", 7692.31f);
	format.attribute("YResolution", 4000.0f);
	std::vector<char> reference{ 'E', 'x', 'i', 'f', 0, 0 };
	OIIO::encode_exif(format, reference);
	EXPECT_EQ(writeExif(fields), reference);

	// Short texts lie in the entry itself; the rationals of whole inverses and tiny values.
	for (const float value : { 0.5f, 1.0f, 0.001f, 3.14159f, 123456.7f }) {
		SCOPED_TRACE(value);
		OIIO::ImageSpec small(1, 1, 3, OIIO::TypeDesc::UINT8);
		small.attribute("ImageDescription", "abc");
		small.attribute("XResolution", value);
		std::vector<char> expected{ 'E', 'x', 'i', 'f', 0, 0 };
		OIIO::encode_exif(small, expected);
		EXPECT_EQ(writeExif({ { ExifTag::imageDescription, "abc", 0 }, { ExifTag::xResolution, {}, value } }), expected);
	}
}

TEST(LightCodecs, ExifReaderLeavesWhatItDoesNotKnow)
{
	const std::vector<char> block = writeExif({ { ExifTag::imageDescription, "slide no 7", 0 }, { ExifTag::xResolution, {}, 2.5f } });
	const std::span<const std::uint8_t> tiff(reinterpret_cast<const std::uint8_t *>(block.data()) + 6, block.size() - 6);
	const auto fields = readExif(tiff);
	ASSERT_TRUE(fields);
	ASSERT_EQ(fields->size(), 2u);
	EXPECT_EQ((*fields)[0].text, "slide no 7");
	EXPECT_EQ((*fields)[1].number, 2.5f);

	// An unknown tag, a directory past the end, a text past the end, a zero denominator.
	struct Damage {
		const char *name;
		std::size_t offset;
		std::uint8_t value;
	};
	// The header, the text with its zero, the rational's numerator, then its denominator's
	// lowest byte; the directory after them.
	constexpr std::size_t denominator = 8 + 11 + 4;
	const std::size_t directory = tiff[4];
	ASSERT_EQ(directory, denominator + 4);
	for (const Damage &d : { Damage{ "unknown tag", directory + 2, 0x0F }, Damage{ "directory offset", 4, 0xF0 },
				 Damage{ "text offset", directory + 2 + 8, 0xF0 }, Damage{ "zero denominator", denominator, 0 } }) {
		SCOPED_TRACE(d.name);
		std::vector<std::uint8_t> damaged(tiff.begin(), tiff.end());
		damaged[d.offset] = d.value;
		EXPECT_FALSE(readExif(damaged));
	}
	// Cut anywhere before the end of its two entries (and a byte after them).
	for (std::size_t size = 0; size <= directory + 2 + 2 * 12; ++size)
		EXPECT_FALSE(readExif(tiff.first(size))) << size;
}
