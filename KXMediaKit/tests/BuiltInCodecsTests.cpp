// The library's own PNG and JPEG readers and writers against the image codecs plugin's (the
// image library's): every file the built-in readers take gives exactly the pixels, attributes and
// resolution fields the plugin gives, files written by the image library's writers (every file
// saved before the built-in path) among them; what they cannot represent is handed over, never
// read differently. The plugin is opened by path, as the library opens it.
#include "HostileImages.h"
#include "builtincodecs/BuiltInCodecs.h"
#include "builtincodecs/ExifBlock.h"
#include "builtincodecs/PngImageData.h"
#include "image/ImageAttributes.h"

#include <KXMediaKit/ImageLimits.h>
#include <KXMediaKit/Version.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/tiffutils.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <random>

#include <zlib.h>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

const ImagePlugin::Table &plugin()
{
	static const ImagePlugin::Table *table = [] {
		void *handle = ::dlopen(KX_TEST_IMAGE_CODECS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
		EXPECT_TRUE(handle) << ::dlerror();
		const auto entry = reinterpret_cast<ImagePlugin::EntryPoint>(::dlsym(handle, ImagePlugin::entryPointName));
		return entry(KXMEDIAKIT_VERSION_STRING);
	}();
	return *table;
}

struct PictureLayout {
	int channels = 3;
	OIIO::TypeDesc type = OIIO::TypeDesc::UINT8;
	std::vector<std::pair<std::string, ImagePlugin::AttributeValue>> attributes;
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

ImagePlugin::Attributes withoutReadersOwn(const ImagePlugin::Attributes &attributes)
{
	ImagePlugin::Attributes result;
	for (const auto &attribute : attributes) {
		if (!attribute.first.starts_with("oiio:"))
			result.push_back(attribute);
	}
	return result;
}

/// Built-in and plugin decodings of the bytes agree; whether the built-in reader took them.
bool decodesAlike(std::span<const std::uint8_t> bytes, bool jpeg)
{
	const ImagePlugin::DecodeRequest request{ bytes, jpeg ? "jpeg" : "png", jpeg ? "memory.jpg" : "memory.png", 1u << 26 };
	const auto light = jpeg ? BuiltInCodecs::decodeJpeg(request) : BuiltInCodecs::decodePng(request);
	if (std::holds_alternative<BuiltInCodecs::HandOver>(light))
		return false;
	const auto reference = plugin().decode(request);
	const auto *ours = std::get_if<ImagePlugin::Decoded>(&light);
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

using Attribute = std::pair<std::string, ImagePlugin::AttributeValue>;
const std::string record = "kx-scale/1 pixel-width-um=1.3 pixel-height-um=1.7";

} // namespace

TEST(BuiltInCodecs, PngReadAsTheImageLibraryReadsIt)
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
		    { { "XResolution", 7692.31f }, { "YResolution", 5882.35f }, { "ResolutionUnit", std::string("cm") }, { "ImageDescription", "slide no 7\n" + record }, { "Artist", std::string("lab bench 2") }, { "DocumentName", std::string("slide") }, { "Software", std::string("kx") }, { "DateTime", std::string("2026:12:25 10:00:00") } } },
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

TEST(BuiltInCodecs, JpegReadAsTheImageLibraryReadsIt)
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
		    { { "XResolution", 7692.31f }, { "YResolution", 5882.35f }, { "ResolutionUnit", std::string("cm") }, { "PixelAspectRatio", 1.3f / 1.7f }, { "ImageDescription", "slide no 7\n" + record } } },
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
TEST(BuiltInCodecs, SeedFilesReadAlike)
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

namespace {

/// A PNG built by hand, so that every row filter, chunking and damage can be chosen.
struct HandMadePng {
	int channels = 3;
	/// The filter of row y is (y + filterShift) % 5; a 5 anywhere makes it unknown.
	int filterShift = 0;
	std::optional<int> unknownFilterRow;
	/// The stream is cut into IDAT chunks of this many bytes (an empty one after the first).
	std::size_t chunkSize = 1 << 20;
	int extraRows = 0;
	bool brokenCrc = false;
	bool brokenChecksum = false;
};

constexpr int handMadeWidth = 37;
constexpr int handMadeHeight = 23;

std::vector<std::uint8_t> handMadePixels(int channels)
{
	std::vector<std::uint8_t> pixels(std::size_t(handMadeWidth) * handMadeHeight * std::size_t(channels));
	std::mt19937 random(11);
	// Smooth enough in places for every predictor to win somewhere, noisy elsewhere.
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = std::uint8_t(i % 7 == 0 ? random() : i / 5);
	return pixels;
}

void appendChunk(std::vector<std::uint8_t> &file, const char *type, std::span<const std::uint8_t> data, bool brokenCrc = false)
{
	const auto put32 = [&](std::uint32_t value) {
		for (int shift = 24; shift >= 0; shift -= 8)
			file.push_back(std::uint8_t(value >> shift));
	};
	put32(std::uint32_t(data.size()));
	const std::size_t typeAt = file.size();
	file.insert(file.end(), type, type + 4);
	file.insert(file.end(), data.begin(), data.end());
	put32(std::uint32_t(crc32(0, file.data() + typeAt, uInt(file.size() - typeAt))) ^ (brokenCrc ? 1u : 0u));
}

std::vector<std::uint8_t> handMade(const HandMadePng &png, const std::vector<std::uint8_t> &pixels)
{
	const std::size_t bpp = std::size_t(png.channels);
	const std::size_t rowBytes = handMadeWidth * bpp;
	std::vector<std::uint8_t> filtered;
	for (int y = 0; y < handMadeHeight + png.extraRows; ++y) {
		const int filter = png.unknownFilterRow == y ? 5 : (y + png.filterShift) % 5;
		filtered.push_back(std::uint8_t(filter));
		// Rows past the picture repeat its last.
		const int stored = std::min(y, handMadeHeight - 1);
		const std::uint8_t *row = pixels.data() + rowBytes * std::size_t(stored);
		const std::uint8_t *prior = stored > 0 ? row - rowBytes : nullptr;
		for (std::size_t i = 0; i < rowBytes; ++i) {
			const int left = i >= bpp ? row[i - bpp] : 0;
			const int above = prior ? prior[i] : 0;
			const int aboveLeft = prior && i >= bpp ? prior[i - bpp] : 0;
			const int toLeft = std::abs(above - aboveLeft), toAbove = std::abs(left - aboveLeft),
				  toAboveLeft = std::abs(left + above - 2 * aboveLeft);
			const int paeth = toLeft <= toAbove && toLeft <= toAboveLeft ? left : toAbove <= toAboveLeft ? above
														     : aboveLeft;
			const int predictors[] = { 0, left, above, (left + above) / 2, paeth, 0 };
			filtered.push_back(std::uint8_t(row[i] - predictors[filter]));
		}
	}
	std::vector<std::uint8_t> stream(compressBound(uLong(filtered.size())));
	uLongf streamSize = uLongf(stream.size());
	EXPECT_EQ(compress(stream.data(), &streamSize, filtered.data(), uLong(filtered.size())), Z_OK);
	stream.resize(streamSize);
	if (png.brokenChecksum)
		stream.back() ^= 1;

	std::vector<std::uint8_t> file{ 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
	const int colourTypes[] = { 0, 0, 4, 2, 6 };
	const std::uint8_t header[] = { 0, 0, 0, handMadeWidth, 0, 0, 0, handMadeHeight, 8,
					std::uint8_t(colourTypes[png.channels]), 0, 0, 0 };
	appendChunk(file, "IHDR", header);
	for (std::size_t at = 0; at < stream.size(); at += png.chunkSize) {
		const auto piece = std::span(stream).subspan(at, std::min(png.chunkSize, stream.size() - at));
		appendChunk(file, "IDAT", piece, png.brokenCrc && at > 0);
		if (at == 0)
			appendChunk(file, "IDAT", {});
	}
	appendChunk(file, "IEND", {});
	return file;
}

} // namespace

// Image data inflated in one call and its filters undone by hand, for every filter (each also in
// the first row), pixel size and chunking: the pixels written, as libpng reads them. Damaged or
// missized data is never taken by that path: libpng judges it as the image library's reader does.
TEST(BuiltInCodecs, PngImageDataInflatedAtOnceAsLibpngReadsIt)
{
	constexpr std::size_t firstIdat = 8 + 25;
	for (const int channels : { 1, 2, 3, 4 }) {
		const auto pixels = handMadePixels(channels);
		for (int shift = 0; shift < 5; ++shift) {
			for (const std::size_t chunkSize : { std::size_t(1) << 20, std::size_t(100) }) {
				SCOPED_TRACE(testing::Message() << channels << " channels, filters from " << shift << ", chunks of " << chunkSize);
				HandMadePng png;
				png.channels = channels;
				png.filterShift = shift;
				png.chunkSize = chunkSize;
				const auto file = handMade(png, pixels);
				std::vector<std::uint8_t> read;
				ASSERT_TRUE(BuiltInCodecs::readPlainImageData(file, firstIdat, handMadeWidth, handMadeHeight, channels, read));
				EXPECT_TRUE(read == pixels);
				EXPECT_TRUE(decodesAlike(file, false));
			}
		}
	}

	struct Damage {
		const char *name;
		HandMadePng png;
	};
	const auto damaged = [](const auto &damage) {
		HandMadePng png;
		damage(png);
		return png;
	};
	const std::vector<Damage> damages{
		{ "an unknown filter", damaged([](HandMadePng &png) { png.unknownFilterRow = 9; }) },
		{ "a row too many", damaged([](HandMadePng &png) { png.extraRows = 1; }) },
		{ "a broken chunk", damaged([](HandMadePng &png) { png.chunkSize = 100, png.brokenCrc = true; }) },
		{ "a broken checksum", damaged([](HandMadePng &png) { png.brokenChecksum = true; }) },
	};
	for (const Damage &d : damages) {
		SCOPED_TRACE(d.name);
		const auto pixels = handMadePixels(d.png.channels);
		const auto file = handMade(d.png, pixels);
		std::vector<std::uint8_t> read;
		EXPECT_FALSE(BuiltInCodecs::readPlainImageData(file, firstIdat, handMadeWidth, handMadeHeight, d.png.channels, read));
		EXPECT_TRUE(decodesAlike(file, false));
	}
	const auto file = handMade({}, handMadePixels(3));
	std::vector<std::uint8_t> read;
	// Cut anywhere in its image data, CRC included (before the empty chunk and the end).
	for (std::size_t size = firstIdat; size < file.size() - 24; size += 97)
		EXPECT_FALSE(BuiltInCodecs::readPlainImageData(std::span(file).first(size), firstIdat, handMadeWidth, handMadeHeight, 3, read)) << size;
}

// What the built-in readers take is bounded: a header claiming more than the limit is refused
// before its pixels are allocated, a short file fails.
TEST(BuiltInCodecs, LimitsAndShortFilesFail)
{
	for (const bool jpeg : { false, true }) {
		SCOPED_TRACE(jpeg ? "jpeg" : "png");
		const auto bytes = written(jpeg ? "big.jpg" : "big.png", 300, 200, {});
		const ImagePlugin::DecodeRequest limited{ bytes, jpeg ? "jpeg" : "png", "memory", 300 * 200 - 1 };
		const auto refused = jpeg ? BuiltInCodecs::decodeJpeg(limited) : BuiltInCodecs::decodePng(limited);
		EXPECT_TRUE(std::holds_alternative<BuiltInCodecs::Failed>(refused));
		const std::span<const std::uint8_t> head(bytes.data(), bytes.size() / 3);
		const ImagePlugin::DecodeRequest cut{ head, jpeg ? "jpeg" : "png", "memory", 1u << 26 };
		const auto shortFile = jpeg ? BuiltInCodecs::decodeJpeg(cut) : BuiltInCodecs::decodePng(cut);
		// libjpeg fills a cut scan with grey (the library refuses such a file before any reader),
		// libpng fails it.
		if (!jpeg) {
			EXPECT_TRUE(std::holds_alternative<BuiltInCodecs::Failed>(shortFile));
		}
	}
}

// A stream whose header declares a 256-byte window but reaches further back: libdeflate takes it,
// zlib (so libpng and the image library) refuses it, and so does the library now.
TEST(BuiltInCodecs, PngStreamPastItsDeclaredWindowIsRefusedAsLibpngRefusesIt)
{
	constexpr std::uint32_t across = 600;
	std::vector<std::uint8_t> rows;
	std::mt19937 random(5);
	for (int y = 0; y < 2; ++y) {
		rows.push_back(0);
		for (std::uint32_t x = 0; x < across; ++x)
			rows.push_back(std::uint8_t(y == 0 ? random() : rows[1 + x]));
	}
	std::vector<std::uint8_t> stream(compressBound(uLong(rows.size())));
	uLongf size = uLongf(stream.size());
	ASSERT_EQ(compress(stream.data(), &size, rows.data(), uLong(rows.size())), Z_OK);
	stream.resize(size);
	for (const bool smallWindow : { false, true }) {
		SCOPED_TRACE(smallWindow ? "256-byte window" : "as written");
		std::vector<std::uint8_t> data = stream;
		if (smallWindow) {
			// CINFO 0 with CM 8; FCHECK makes the header a multiple of 31.
			data[0] = 0x08;
			data[1] = std::uint8_t(data[1] & 0xE0);
			data[1] = std::uint8_t(data[1] + (31 - (data[0] * 256 + data[1]) % 31) % 31);
		}
		const auto file = HostileImages::png(across, 2, 0, data);
		const ImagePlugin::DecodeRequest request{ file, "png", "memory", 1u << 26 };
		EXPECT_EQ(std::holds_alternative<BuiltInCodecs::Failed>(BuiltInCodecs::decodePng(request)), smallWindow);
		EXPECT_EQ(Image::decode(file).has_value(), !smallWindow);
	}
}

// An empty APP1 segment names nothing: read as other programs read it (it was refused outright).
TEST(BuiltInCodecs, JpegWithAnEmptyApp1SegmentIsRead)
{
	const auto bytes = written("plain.jpg", 64, 48, {});
	std::vector<std::uint8_t> withEmpty(bytes.begin(), bytes.begin() + 2);
	withEmpty.insert(withEmpty.end(), { 0xFF, 0xE1, 0x00, 0x02 });
	withEmpty.insert(withEmpty.end(), bytes.begin() + 2, bytes.end());
	const auto plain = Image::decode(bytes);
	const auto read = Image::decode(withEmpty);
	ASSERT_TRUE(plain && read);
	EXPECT_TRUE(std::ranges::equal(plain->pixels(), read->pixels()));
}

// The file's scans are counted before any reader sees it; the reader's own progress monitor
// stops at the same limit, whatever reaches it (5000 scans of a 10000x10000 picture took 27 s).
TEST(BuiltInCodecs, JpegReaderStopsPastTheScanLimit)
{
	for (const int scans : { int(ImageLimits::maximumJpegScans), int(ImageLimits::maximumJpegScans) + 1, 2000 }) {
		SCOPED_TRACE(scans);
		const auto bytes = HostileImages::progressiveJpeg(scans);
		const ImagePlugin::DecodeRequest request{ bytes, "jpeg", "memory", 1u << 26 };
		const auto decoded = BuiltInCodecs::decodeJpeg(request);
		EXPECT_EQ(std::holds_alternative<BuiltInCodecs::Failed>(decoded), scans > int(ImageLimits::maximumJpegScans));
	}
}

// A metadata segment that would take the image library's reader past its end (its IPTC reader
// trusts the block's own size) is refused, even behind one that would be handed over.
TEST(BuiltInCodecs, JpegWithMetadataPastItsSegmentIsRefused)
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
		const ImagePlugin::DecodeRequest request{ bytes, "jpeg", "memory.jpg", 1u << 20 };
		EXPECT_TRUE(std::holds_alternative<BuiltInCodecs::Failed>(BuiltInCodecs::decodeJpeg(request)));
	}
}

TEST(BuiltInCodecs, ExifBlockIsTheImageLibrarysLayout)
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

TEST(BuiltInCodecs, ExifReaderLeavesWhatItDoesNotKnow)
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
