#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXMediaKit/BitmapFileType.h>
#include <KXMediaKit/ImageConverter.h>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <gtest/gtest.h>

#include "IdentifiedResolution.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sched.h>

using namespace KXMediaKit;
using KXBase::URL;
namespace fs = std::filesystem;

namespace {

// The ramps in bgraFrame() rely on this size to stay within a byte: 63 * 4 = 252 and 47 * 5 = 235.
// JPEG 2000 refuses the 31 pixel wide image used further down, so a much smaller frame would break
// its round trips.
constexpr int width = 64;
constexpr int height = 48;

/// A camera-like BGRA frame: smooth ramps, the left quarter pure red, the right quarter pure blue,
/// so a red/blue swap cannot hide behind the tolerance of a lossy codec.
std::vector<std::uint8_t> bgraFrame(std::uint8_t alpha = 255)
{
	std::vector<std::uint8_t> bytes(std::size_t(width) * height * 4);
	for (int y = 0; y < height; ++y) {
		for (int x = 0; x < width; ++x) {
			std::uint8_t *p = &bytes[(std::size_t(y) * width + x) * 4];
			std::uint8_t r = std::uint8_t(x * 4), g = std::uint8_t(y * 5), b = 128;
			// With a width of 64, red covers columns 0 to 15 and blue covers columns 48 to 63. The
			// ramps remain only in between.
			if (x < width / 4)
				r = 255, g = 0, b = 0;
			else if (x >= width * 3 / 4)
				r = 0, g = 0, b = 255;
			// The bytes are stored as blue, green, red, alpha, to match PixelFormat::bgra8.
			p[0] = b, p[1] = g, p[2] = r, p[3] = alpha;
		}
	}
	return bytes;
}

Image opaqueImage()
{
	const auto bytes = bgraFrame();
	// Ignoring alpha drops the fourth byte, so the image has three channels. The result is
	// dereferenced directly because the buffer, size and stride all follow from the same
	// constants.
	return *Image::fromPixels(bytes, width, height, width * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
}

/// Mean absolute difference per channel between two RGB(A) images of one geometry.
double meanDifference(const Image &a, const Image &b)
{
	// Each image is stepped by its own channel count, so RGB can be compared with RGBA and alpha
	// is left out. Both must have the fixed width and height, which gives 64 * 48 * 3 = 9216
	// compared values.
	const auto pa = a.pixels(), pb = b.pixels();
	double sum = 0;
	std::size_t count = 0;
	for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
		for (int c = 0; c < 3; ++c, ++count)
			sum += std::abs(int(pa[i * a.channelCount() + c]) - int(pb[i * b.channelCount() + c]));
	}
	return sum / double(count);
}

// Returns the first three channels as int, so that failures print as numbers rather than
// characters. The coordinates must lie inside the image, whose rows follow each other without
// padding.
std::array<int, 3> pixelAt(const Image &image, int x, int y)
{
	const auto *p = &image.pixels()[(std::size_t(y) * image.width() + x) * image.channelCount()];
	return { p[0], p[1], p[2] };
}

// Owns a directory for the length of a test body. Declare it before the objects that use its
// files, so that it is destroyed after them.
class TemporaryDirectory
{
public:
	TemporaryDirectory()
	{
		std::string pattern = (fs::temp_directory_path() / "kx-image-XXXXXX").string();
		path_ = ::mkdtemp(pattern.data());
	}
	~TemporaryDirectory() { fs::remove_all(path_); }
	const fs::path &path() const { return path_; }
	URL url(const std::string &name) const { return URL::fileURL(path_ / name); }
	// Counts hidden entries too, but does not descend into subdirectories.
	std::size_t entryCount() const { return std::size_t(std::distance(fs::directory_iterator(path_), {})); }

private:
	fs::path path_;
};

void writeText(const fs::path &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// One row per format: the signature is what the encoded data must begin with, and the extension
// makes write() choose the same type.
struct FormatCase {
	BitmapFileType type;
	const char *extension;
	std::vector<std::uint8_t> signature;
	double tolerance; // mean absolute difference a codec may introduce
};

// A tolerance of 0 demands exact pixels, so JPEG 2000 has to be written losslessly here. GIF gets
// the widest margin because its palette holds at most 256 colours.
const std::vector<FormatCase> formatCases{
	{ BitmapFileType::tiff, "tiff", { 'I', 'I', 0x2A, 0x00 }, 0 },
	{ BitmapFileType::bmp, "bmp", { 'B', 'M' }, 0 },
	{ BitmapFileType::gif, "gif", { 'G', 'I', 'F', '8' }, 12 },
	{ BitmapFileType::jpeg, "jpeg", { 0xFF, 0xD8, 0xFF }, 4 },
	{ BitmapFileType::png, "png", { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A }, 0 },
	{ BitmapFileType::jpeg2000, "jp2", { 0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ' }, 0 },
};

} // namespace

TEST(BitmapFileType, RawValuesAndUniformTypesRoundTrip)
{
	ASSERT_EQ(allBitmapFileTypes.size(), 6u);
	for (std::size_t i = 0; i < allBitmapFileTypes.size(); ++i) {
		const BitmapFileType type = allBitmapFileTypes[i];
		// The position in the list has to equal the raw value, so reordering either the
		// enumeration or the list fails here.
		EXPECT_EQ(int(type), int(i));
		EXPECT_EQ(bitmapFileType(int(i)), type);
		EXPECT_EQ(bitmapFileType(uniformTypeIdentifier(type)), type);
	}
	EXPECT_EQ(uniformTypeIdentifier(BitmapFileType::jpeg2000), "image/jp2");
	// An unknown identifier or extension gives an empty result, unlike an unknown raw value, which
	// ends the process.
	EXPECT_FALSE(bitmapFileType("video/mp4"));
	EXPECT_FALSE(bitmapFileType("image/webp"));
	EXPECT_FALSE(bitmapFileType("image/*"));
	EXPECT_EQ(bitmapFileTypeForExtension("JPG"), BitmapFileType::jpeg);
	EXPECT_EQ(bitmapFileTypeForExtension("j2k"), BitmapFileType::jpeg2000);
	EXPECT_EQ(bitmapFileTypeForExtension("tif"), BitmapFileType::tiff);
	EXPECT_FALSE(bitmapFileTypeForExtension("webp"));
	EXPECT_FALSE(bitmapFileTypeForExtension(""));
	// Valid raw values run from 0 to 5, so 6 is the first one past the end. A death test runs its
	// statement in a child process, which lets the test itself continue.
	EXPECT_DEATH(bitmapFileType(6), "Unsupported file type.");
	EXPECT_DEATH(uniformTypeIdentifier(BitmapFileType(-1)), "Unsupported file type.");
}

TEST(Image, FromPixelsHonoursStrideAndChannelOrder)
{
	// Two pixels a row, rows padded to 12 bytes; the padding must not leak into the image.
	const std::vector<std::uint8_t> bgra{ 1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE,
					      9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE };
	// The first pixel 1, 2, 3, 4 is blue, green, red, alpha, so it comes out as 3, 2, 1 and the 4
	// is dropped.
	auto opaque = Image::fromPixels(bgra, 2, 2, 12, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	ASSERT_TRUE(opaque);
	EXPECT_EQ(std::vector(opaque->pixels().begin(), opaque->pixels().end()),
		  (std::vector<std::uint8_t>{ 3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13 }));
	// The same bytes read as RGBA with alpha kept come out in their original order, again without
	// the padding.
	auto rgba = Image::fromPixels(bgra, 2, 2, 12, Image::PixelFormat::rgba8, Image::Alpha::unassociated);
	ASSERT_TRUE(rgba);
	EXPECT_TRUE(rgba->hasAlpha());
	EXPECT_EQ(std::vector(rgba->pixels().begin(), rgba->pixels().end()),
		  (std::vector<std::uint8_t>{ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 }));

	// The last row needs only its pixels, not a whole stride.
	EXPECT_TRUE(Image::fromPixels(std::span(bgra).first(20), 2, 2, 12, Image::PixelFormat::bgra8, Image::Alpha::ignored));
	// One full stride of 12 plus 8 bytes for the last row makes 20, so 19 is one byte short.
	EXPECT_FALSE(Image::fromPixels(std::span(bgra).first(19), 2, 2, 12, Image::PixelFormat::bgra8, Image::Alpha::ignored));
	// A row of two pixels takes 8 bytes, so a stride of 7 would make the rows overlap.
	EXPECT_FALSE(Image::fromPixels(bgra, 2, 2, 7, Image::PixelFormat::bgra8, Image::Alpha::ignored));
	EXPECT_FALSE(Image::fromPixels(bgra, 0, 2, 12, Image::PixelFormat::bgra8, Image::Alpha::ignored));
	EXPECT_TRUE(Image().isEmpty());
}

// Copies made from four-byte pixels pack them into RGB(A) on first use, once, whichever thread
// asks first.
TEST(Image, PixelsArePackedOnceForEveryThread)
{
	const auto bytes = bgraFrame(200);
	const auto opaque = *Image::fromPixels(bytes, width, height, width * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	const auto straight = *Image::fromPixels(bytes, width, height, width * 4, Image::PixelFormat::bgra8,
						 Image::Alpha::unassociated);
	std::vector<std::uint8_t> rgb, rgba;
	for (std::size_t i = 0; i < bytes.size(); i += 4) {
		rgb.insert(rgb.end(), { bytes[i + 2], bytes[i + 1], bytes[i] });
		rgba.insert(rgba.end(), { bytes[i + 2], bytes[i + 1], bytes[i], bytes[i + 3] });
	}
	std::vector<std::span<const std::uint8_t>> seen(4);
	{
		std::vector<std::jthread> threads;
		for (std::size_t i = 0; i < seen.size(); ++i)
			threads.emplace_back([&, i, copy = i % 2 ? straight : opaque] { seen[i] = copy.pixels(); });
	}
	for (std::size_t i = 0; i < seen.size(); ++i) {
		EXPECT_TRUE(std::ranges::equal(seen[i], i % 2 ? rgba : rgb));
		EXPECT_EQ(seen[i].data(), seen[i % 2].data()); // one packing per image, shared by copies
	}
}

namespace {

/// The image library's own writer over the packed pixels, with the settings and attributes our
/// saves use: what JPEG and PNG files were before they were encoded from the stored rows.
std::vector<unsigned char> imageLibraryEncoding(const Image &image, const ImageConverter::Metadata &metadata,
						BitmapFileType type)
{
	const bool jpeg = type == BitmapFileType::jpeg;
	OIIO::ImageSpec imageSpec(image.width(), image.height(), jpeg ? 3 : image.channelCount(), OIIO::TypeDesc::UINT8);
	if (imageSpec.nchannels == 4) {
		imageSpec.alpha_channel = 3;
		imageSpec.attribute("oiio:UnassociatedAlpha", 1);
	}
	if (jpeg) {
		imageSpec.attribute("CompressionQuality", 90);
		imageSpec.attribute("jpeg:subsampling", "4:2:0");
	} else {
		imageSpec.attribute("png:compressionLevel", 1);
		imageSpec.attribute("png:filter", 0x20);
	}
	for (const auto &[name, value] : metadata) {
		if (const auto *text = std::get_if<std::string>(&value))
			imageSpec.attribute(name, *text);
		else
			imageSpec.attribute(name, float(std::get<double>(value)));
	}
	if (const auto &scale = image.scale()) {
		imageSpec.attribute("XResolution", float(scale->pixelsPerCentimetreAcross()));
		imageSpec.attribute("YResolution", float(scale->pixelsPerCentimetreDown()));
		imageSpec.attribute("ResolutionUnit", "cm");
		imageSpec.attribute("PixelAspectRatio", float(scale->pixelWidthMicrometres / scale->pixelHeightMicrometres));
		const std::string description = imageSpec.get_string_attribute("ImageDescription");
		imageSpec.attribute("ImageDescription", description + (description.empty() ? "" : "\n") + scale->record());
	}
	std::vector<unsigned char> bytes;
	OIIO::Filesystem::IOVecOutput target(bytes);
	const char *name = jpeg ? "reference.jpg" : "reference.png";
	auto output = OIIO::ImageOutput::create(name, &target);
	const auto stride = OIIO::stride_t(image.channelCount());
	if (!output || !output->open(name, imageSpec) ||
	    !output->write_image(OIIO::TypeDesc::UINT8, image.pixels().data(), stride, stride * image.width()) || !output->close())
		return {};
	return bytes;
}

} // namespace

// JPEG and PNG encoded from the stored rows come out byte for byte as the image library wrote
// them from RGB: every pixel layout, odd sizes (4:2:0 at the edges), rows with padding, and the
// metadata (comment, EXIF, IPTC, PNG text and time) with a scale.
TEST(ImageConverter, JpegAndPngFromStoredRowsMatchTheImageLibrarysWriter)
{
	constexpr int oddWidth = 333, oddHeight = 211, stride = oddWidth * 4 + 12;
	std::vector<std::uint8_t> noise(std::size_t(stride) * oddHeight);
	std::mt19937 random(3);
	std::ranges::generate(noise, [&] { return std::uint8_t(random()); });
	struct Layout {
		const char *name;
		Image::PixelFormat format;
		Image::Alpha alpha;
	};
	std::vector<std::pair<std::string, Image>> images;
	for (const Layout &l : { Layout{ "bgrx", Image::PixelFormat::bgra8, Image::Alpha::ignored },
				 Layout{ "bgra", Image::PixelFormat::bgra8, Image::Alpha::unassociated },
				 Layout{ "rgbx", Image::PixelFormat::rgba8, Image::Alpha::ignored },
				 Layout{ "rgba", Image::PixelFormat::rgba8, Image::Alpha::unassociated } })
		images.emplace_back(l.name, *Image::fromPixels(noise, oddWidth, oddHeight, stride, l.format, l.alpha));
	// A decoded picture is packed RGB.
	auto decoded = Image::decode(ImageConverter().createFileData(images[0].second, std::nullopt, BitmapFileType::png)->span());
	ASSERT_TRUE(decoded);
	images.emplace_back("rgb", *decoded);

	// An odd length of IPTC data.
	const ImageConverter::Metadata metadata{
		{ "Artist", std::string("lab bench 2") },
		{ "DateTime", std::string("2026:12:25 10:00:00") },
		{ "ExposureTime", 0.02 },
		{ "ImageDescription", std::string("specimen 7") },
	};
	// Without metadata, a scale alone and a description with a scale are written by our own EXIF
	// writer (as snapshots and conversions are), the full set by the image library's encoders.
	struct Description {
		const char *name;
		std::optional<ImageConverter::Metadata> metadata;
		bool scaled;
	};
	const std::vector<Description> descriptions{ { "plain", std::nullopt, false },
						     { "scaled", std::nullopt, true },
						     { "described", ImageConverter::Metadata{ { "ImageDescription", std::string("specimen 7") } }, true },
						     { "full", metadata, true } };
	for (auto &[name, image] : images) {
		for (BitmapFileType type : { BitmapFileType::jpeg, BitmapFileType::png }) {
			for (const Description &described : descriptions) {
				SCOPED_TRACE(name + (type == BitmapFileType::jpeg ? " jpeg " : " png ") + described.name);
				// Square pixels: the image library's writer gets JFIF density down wrong otherwise.
				// For JPEG a pixel size that is no whole number of pixels per centimetre (EXIF's
				// rationals); PNG's pHYs is rounded to whole pixels per metre where that writer
				// truncated, so it gets a whole number.
				const bool jpeg = type == BitmapFileType::jpeg;
				image.setScale(described.scaled ? ImageScale::square(jpeg ? 1.3 : 2.5) : std::nullopt);
				const auto ours = ImageConverter().createFileData(image, described.metadata, type);
				ASSERT_TRUE(ours);
				const auto reference = imageLibraryEncoding(image, described.metadata.value_or(ImageConverter::Metadata{}), type);
				ASSERT_FALSE(reference.empty());
				EXPECT_TRUE(std::ranges::equal(ours->span(), reference));
			}
		}
	}
}

namespace {

/// A PNG reader of its own, over Python's zlib: checks the signature, every chunk's CRC, that the
/// IDAT data is one complete zlib stream (its Adler-32 included) with nothing after it, undoes
/// every filter type and compares the pixels with the expected packed bytes. Prints the largest
/// IDAT chunk's length.
constexpr const char *pngCheck = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
expected = open(sys.argv[2], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n', 'signature'
at, idat, largest, chunks = 8, [], 0, []
while at < len(data):
    length, kind = struct.unpack('>I4s', data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    crc, = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
    assert zlib.crc32(kind + body) == crc, 'CRC of ' + kind.decode()
    chunks.append(kind)
    if kind == b'IHDR':
        width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT':
        idat.append(body)
        largest = max(largest, length)
    at += 12 + length
assert chunks[0] == b'IHDR' and chunks[-1] == b'IEND' and at == len(data), 'chunk order'
first = chunks.index(b'IDAT')
assert chunks[first:first + len(idat)] == [b'IDAT'] * len(idat), 'IDAT chunks apart'
assert depth == 8 and colour in (2, 6) and interlace == 0, 'header'
stream = zlib.decompressobj()
raw = stream.decompress(b''.join(idat))
assert stream.eof and not stream.unused_data, 'zlib stream incomplete or followed by more'
channels = 3 if colour == 2 else 4
stride = width * channels
assert len(raw) == height * (stride + 1), 'length of the filtered rows'
# Up-filtered rows are added to the row above in two lanes of alternate bytes, as whole numbers.
even = int.from_bytes(b'\xff\x00' * (stride // 2) + b'\xff' * (stride % 2), 'big')
odd = ((1 << (8 * stride)) - 1) ^ even
above, out = bytes(stride), bytearray()
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    if kind == 2:
        f, b = int.from_bytes(row, 'big'), int.from_bytes(above, 'big')
        row = (((f & even) + (b & even)) & even | ((f & odd) + (b & odd)) & odd).to_bytes(stride, 'big')
    for i in range(stride if kind in (1, 3, 4) else 0):
        a = row[i - channels] if i >= channels else 0
        b, c = above[i], above[i - channels] if i >= channels else 0
        if kind == 1: row[i] = (row[i] + a) & 255
        elif kind == 2: row[i] = (row[i] + b) & 255
        elif kind == 3: row[i] = (row[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    assert kind <= 4, 'filter type %d' % kind
    out += row
    above = row
assert out == expected, 'pixels differ'
print(largest)
)";

} // namespace

// PNGs read back pixel for pixel through a decoder of their own: large ones, deflated in bands
// side by side and joined into one stream, and ones too small for bands, at sizes that fall on no
// band's edge: one pixel across, one row, odd widths with row padding, alpha and 4K.
TEST(ImageConverter, PngReadsBackThroughAnotherDecoder)
{
	struct Case {
		int width;
		int height;
		bool alpha;
		bool banded;
	};
	TemporaryDirectory directory;
	const fs::path script = directory.path() / "check.py";
	std::ofstream(script) << pngCheck;
	cpu_set_t cores;
	const bool severalCores = ::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
	for (const Case &c : { Case{ 1, 400'003, false, true }, Case{ 200'001, 1, false, false }, Case{ 1001, 997, false, true },
			       Case{ 777, 1501, true, true }, Case{ 333, 211, true, false }, Case{ 3840, 2160, false, true } }) {
		SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.alpha ? " alpha" : ""));
		const std::size_t stride = std::size_t(c.width) * 4 + 8;
		std::vector<std::uint8_t> frame(stride * std::size_t(c.height));
		std::mt19937 random(std::uint32_t(c.width + c.height));
		// Ramps with noise: runs for deflate to find, bytes it cannot.
		for (int y = 0; y < c.height; ++y)
			for (int x = 0; x < c.width; ++x)
				for (int channel = 0; channel < 4; ++channel)
					frame[std::size_t(y) * stride + std::size_t(x) * 4 + std::size_t(channel)] =
						std::uint8_t((x + 3 * y) * (channel + 1) / 5 + random() % 4);
		const auto image = Image::fromPixels(frame, c.width, c.height, stride, Image::PixelFormat::bgra8,
						     c.alpha ? Image::Alpha::unassociated : Image::Alpha::ignored);
		ASSERT_TRUE(image);
		const auto encoded = ImageConverter().createFileData(*image, std::nullopt, BitmapFileType::png);
		ASSERT_TRUE(encoded);
		std::vector<std::uint8_t> expected;
		for (int y = 0; y < c.height; ++y) {
			for (int x = 0; x < c.width; ++x) {
				const std::uint8_t *pixel = &frame[std::size_t(y) * stride + std::size_t(x) * 4];
				expected.insert(expected.end(), { pixel[2], pixel[1], pixel[0] });
				if (c.alpha)
					expected.push_back(pixel[3]);
			}
		}
		const fs::path file = directory.path() / "picture.png", pixels = directory.path() / "pixels";
		std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(encoded->span().data()), std::streamsize(encoded->span().size()));
		std::ofstream(pixels, std::ios::binary).write(reinterpret_cast<const char *>(expected.data()), std::streamsize(expected.size()));
		const fs::path report = directory.path() / "report";
		const std::string command = "python3 '" + script.string() + "' '" + file.string() + "' '" + pixels.string() +
					    "' > '" + report.string() + "'";
		ASSERT_EQ(std::system(command.c_str()), 0);
		// libpng writes IDAT chunks of 8 KiB, the bands chunks of up to 64 KiB.
		std::size_t largestChunk = 0;
		std::ifstream(report) >> largestChunk;
		if (severalCores) {
			EXPECT_EQ(largestChunk > 8192, c.banded);
		}
	}
}

// A large JPEG is encoded in bands side by side, joined by restart markers; its pixels decode
// exactly as those of the one-pass encoding, at either chroma sampling, with a last band shorter
// than the others and a width of no whole MCU. The frame is large enough to be copied in on
// several threads too.
TEST(ImageConverter, JpegInBandsDecodesAsInOnePass)
{
	constexpr int bandedWidth = 2050, bandedHeight = 1100;
	std::vector<std::uint8_t> noise(std::size_t(bandedWidth) * bandedHeight * 4);
	std::mt19937 random(5);
	std::ranges::generate(noise, [&] { return std::uint8_t(random()); });
	const Image image = *Image::fromPixels(noise, bandedWidth, bandedHeight, bandedWidth * 4, Image::PixelFormat::bgra8,
					       Image::Alpha::ignored);
	for (const char *subsampling : { "4:2:0", "4:4:4" }) {
		SCOPED_TRACE(subsampling);
		const ImageConverter::Metadata metadata{ { "jpeg:subsampling", std::string(subsampling) } };
		const auto banded = ImageConverter().createFileData(image, metadata, BitmapFileType::jpeg);
		ASSERT_TRUE(banded);
		if (std::thread::hardware_concurrency() > 1) {
			const std::array<std::uint8_t, 2> restartInterval{ 0xFF, 0xDD };
			EXPECT_FALSE(std::ranges::search(banded->span(), restartInterval).empty());
		}
		const auto onePass = imageLibraryEncoding(image, metadata, BitmapFileType::jpeg);
		const auto decoded = Image::decode(banded->span()), reference = Image::decode(onePass);
		ASSERT_TRUE(decoded && reference);
		EXPECT_TRUE(std::ranges::equal(decoded->pixels(), reference->pixels()));
	}
}

// JFIF density holds the resolution down too, not the one across divided by the aspect.
TEST(ImageConverter, JpegDensityKeepsBothAxes)
{
	Image image = opaqueImage();
	image.setScale(ImageScale{ 2.5, 3.2, std::nullopt, std::nullopt, "" });
	const auto jpeg = ImageConverter().createFileData(image, std::nullopt, BitmapFileType::jpeg);
	ASSERT_TRUE(jpeg && jpeg->size() > 18);
	const std::uint8_t *jfif = jpeg->bytes() + 6;
	ASSERT_EQ(std::string_view(reinterpret_cast<const char *>(jfif), 5), std::string_view("JFIF\0", 5));
	EXPECT_EQ(jfif[7], 2); // per centimetre
	EXPECT_EQ(jfif[8] << 8 | jfif[9], 4000);
	EXPECT_EQ(jfif[10] << 8 | jfif[11], 3125);
}

TEST(ImageConverter, EveryFormatRoundTripsWithRedAndBlueInPlace)
{
	TemporaryDirectory directory;
	const ImageConverter converter;
	const Image image = opaqueImage();
	for (const FormatCase &c : formatCases) {
		SCOPED_TRACE(c.extension);
		auto data = converter.createFileData(image, std::nullopt, c.type);
		ASSERT_TRUE(data);
		ASSERT_GE(data->size(), c.signature.size());
		// The size check above has to come first, because std::equal reads as many bytes as the
		// signature has.
		EXPECT_TRUE(std::equal(c.signature.begin(), c.signature.end(), data->bytes()));

		// The file written by extension is the same encoding, and loads back.
		const URL url = directory.url(std::string("frame.") + c.extension);
		auto written = converter.write(image, std::nullopt, url);
		ASSERT_TRUE(written);
		EXPECT_EQ(*written, url);
		// Equal sizes stand in for comparing the bytes of the file with the encoding made in
		// memory.
		EXPECT_EQ(fs::file_size(url.path()), data->size());
		auto loaded = Image::load(url);
		ASSERT_TRUE(loaded);
		// These checks must stop the test on failure, since meanDifference() reads the fixed
		// geometry without looking at the size of the loaded image.
		ASSERT_EQ(loaded->width(), width);
		ASSERT_EQ(loaded->height(), height);
		EXPECT_FALSE(loaded->hasAlpha());
		EXPECT_LE(meanDifference(image, *loaded), c.tolerance);

		// Column 4 lies in the red quarter and column 60 in the blue one. The bounds of 200 and 60
		// allow for loss in a codec, while swapped channels would put a value near 0 where more
		// than 200 is expected.
		const auto red = pixelAt(*loaded, 4, 20), blue = pixelAt(*loaded, width - 4, 20);
		EXPECT_GT(red[0], 200);
		EXPECT_LT(red[2], 60);
		EXPECT_GT(blue[2], 200);
		EXPECT_LT(blue[0], 60);
	}
}

TEST(ImageConverter, UpperCaseExtensionsChooseTheirTypeToo)
{
	// The JPEG 2000 writer itself would write nothing for a ".JP2" name.
	TemporaryDirectory directory;
	for (const char *name : { "FRAME.JP2", "Frame.J2K", "FRAME.JPG", "frame.TIF" }) {
		SCOPED_TRACE(name);
		ASSERT_TRUE(ImageConverter().write(opaqueImage(), std::nullopt, directory.url(name)));
		auto loaded = Image::load(directory.url(name));
		ASSERT_TRUE(loaded);
		EXPECT_EQ(loaded->width(), width);
	}
	// A .j2k file holds the bare codestream, a .jp2 file the JP2 format around it.
	std::ifstream codestream(directory.path() / "Frame.J2K", std::ios::binary);
	// The array starts out zeroed, so a missing or short file fails the comparison instead of
	// leaving undefined bytes.
	std::array<char, 4> head{};
	codestream.read(head.data(), 4);
	EXPECT_EQ(head, (std::array<char, 4>{ char(0xFF), 0x4F, char(0xFF), 0x51 }));
}

TEST(ImageConverter, StraightAlphaSurvivesWhereTheFormatHoldsIt)
{
	// An alpha of 100 makes wrong scaling visible: a red of 255 multiplied by it would be stored
	// as 255 * 100 / 255 = 100.
	const auto bytes = bgraFrame(100);
	const Image image = *Image::fromPixels(bytes, width, height, width * 4, Image::PixelFormat::bgra8,
					       Image::Alpha::unassociated);
	const ImageConverter converter;
	for (BitmapFileType type : { BitmapFileType::png, BitmapFileType::tiff, BitmapFileType::jpeg2000 }) {
		SCOPED_TRACE(int(type));
		auto data = converter.createFileData(image, std::nullopt, type);
		ASSERT_TRUE(data);
		auto loaded = Image::decode(data->span());
		ASSERT_TRUE(loaded);
		ASSERT_TRUE(loaded->hasAlpha());
		// Colour neither divided nor multiplied by the alpha of 100.
		EXPECT_EQ(std::vector(loaded->pixels().begin(), loaded->pixels().end()),
			  std::vector(image.pixels().begin(), image.pixels().end()));
	}
	// JPEG holds no alpha: the colour comes through, the alpha is gone.
	auto jpeg = Image::decode(converter.createFileData(image, std::nullopt, BitmapFileType::jpeg)->span());
	ASSERT_TRUE(jpeg);
	EXPECT_FALSE(jpeg->hasAlpha());
	// The source has four channels and the decoded JPEG three, which meanDifference() allows for.
	// The limit is the one JPEG has in formatCases.
	EXPECT_LE(meanDifference(image, *jpeg), 4);
}

TEST(ImageConverter, MetadataIsHandedThroughToPngTiffAndJpeg)
{
	const ImageConverter converter;
	const ImageConverter::Metadata metadata{
		{ "ImageDescription", std::string("specimen 7") },
		{ "Artist", std::string("lab bench 2") },
		{ "ExposureTime", 0.02 },
	};
	for (BitmapFileType type : { BitmapFileType::png, BitmapFileType::tiff, BitmapFileType::jpeg }) {
		SCOPED_TRACE(int(type));
		auto data = converter.createFileData(opaqueImage(), metadata, type);
		ASSERT_TRUE(data);
		OIIO::Filesystem::IOMemReader reader(data->bytes(), data->size());
		auto input = OIIO::ImageInput::create(type == BitmapFileType::png ? "png" : type == BitmapFileType::tiff ? "tiff"
															 : "jpeg");
		ASSERT_TRUE(input);
		input->set_ioproxy(&reader);
		OIIO::ImageSpec imageSpec;
		ASSERT_TRUE(input->open(type == BitmapFileType::png ? "m.png" : type == BitmapFileType::tiff ? "m.tif"
													     : "m.jpg",
					imageSpec))
			<< input->geterror();
		EXPECT_EQ(imageSpec.get_string_attribute("ImageDescription"), "specimen 7");
		EXPECT_EQ(imageSpec.get_string_attribute("Artist"), "lab bench 2");
		if (type != BitmapFileType::png) { // PNG has no place for exposure
			EXPECT_NEAR(imageSpec.get_float_attribute("ExposureTime"), 0.02, 1e-5); // a rational in EXIF
		}
	}
}

TEST(ImageConverter, JpegQualityCanBeOverriddenThroughMetadata)
{
	const ImageConverter converter;
	auto standard = converter.createFileData(opaqueImage(), std::nullopt, BitmapFileType::jpeg);
	// Picture and type are the same as in the standard encoding, so a smaller result can only come
	// from the quality entry.
	auto coarse = converter.createFileData(opaqueImage(), ImageConverter::Metadata{ { "CompressionQuality", std::int64_t(20) } },
					       BitmapFileType::jpeg);
	ASSERT_TRUE(standard && coarse);
	EXPECT_LT(coarse->size(), standard->size());
}

TEST(ImageConverter, FailuresMapToTheirCasesAndWriteNothing)
{
	TemporaryDirectory directory;
	const ImageConverter converter;
	const Image image = opaqueImage();

	// An unknown extension, no extension at all and a movie extension are all refused in the same
	// way.
	for (const char *name : { "frame.txt", "frame", "frame.mov" }) {
		SCOPED_TRACE(name);
		auto result = converter.write(image, std::nullopt, directory.url(name));
		ASSERT_FALSE(result);
		EXPECT_EQ(result.error(), ImageConverterError::invalidOutputFormat);
	}
	// The refusal must leave the directory empty, without so much as a temporary file.
	EXPECT_EQ(directory.entryCount(), 0u);

	// The extension is valid this time, so the missing parent directory is what fails, and write()
	// must not create it.
	auto missing = converter.write(image, std::nullopt, directory.url("no/such/dir/frame.png"));
	ASSERT_FALSE(missing);
	EXPECT_EQ(missing.error(), ImageConverterError::unableToWriteFile);

	// A pixel-less image: the encoding step refuses it, write() reports it as a failed write.
	auto empty = converter.createFileData(Image(), std::nullopt, BitmapFileType::png);
	ASSERT_FALSE(empty);
	EXPECT_EQ(empty.error(), ImageConverterError::invalidInput);
	auto emptyWrite = converter.write(Image(), std::nullopt, directory.url("empty.png"));
	ASSERT_FALSE(emptyWrite);
	EXPECT_EQ(emptyWrite.error(), ImageConverterError::unableToWriteFile);
	EXPECT_FALSE(fs::exists(directory.path() / "empty.png"));

	// Too small for JPEG 2000's resolution levels: refused, rather than a header without pixels.
	const std::vector<std::uint8_t> tiny(31 * 40 * 4, 90);
	auto small = converter.createFileData(
		*Image::fromPixels(tiny, 31, 40, 31 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored), std::nullopt,
		BitmapFileType::jpeg2000);
	ASSERT_FALSE(small);
	EXPECT_EQ(small.error(), ImageConverterError::unableToCreateData);

	// Pins the numeric codes, so that reordering the error cases or inserting a new one between
	// them is noticed.
	EXPECT_EQ(errorCode(ImageConverterError::invalidInput), 0);
	EXPECT_EQ(errorCode(ImageConverterError::unableToWriteFile), 3);
}

TEST(ImageConverter, ConvertRefusesWhatIsNoStillImage)
{
	TemporaryDirectory directory;
	const ImageConverter converter;
	writeText(directory.path() / "notes.png", "not an image at all");
	const fs::path movie = directory.path() / "clip.mov";
	// Ten frames a second for 0.3 seconds gives a short clip with several frames. The quotes keep
	// a path with spaces together in the shell, and ffmpeg must be installed for this test to
	// pass.
	const std::string command = "ffmpeg -loglevel error -f lavfi -i testsrc=size=64x48:rate=10:duration=0.3 -c:v mpeg4 '" +
				    movie.string() + "'";
	ASSERT_EQ(std::system(command.c_str()), 0);

	// Text under an image name, a real movie and a missing file must all end in the same error,
	// and none of them may create the output.
	for (const char *name : { "notes.png", "clip.mov", "absent.png" }) {
		SCOPED_TRACE(name);
		auto result = converter.convert(directory.url(name), directory.url("out.png"));
		ASSERT_FALSE(result);
		EXPECT_EQ(result.error(), ImageConverterError::invalidInput);
	}
	EXPECT_FALSE(fs::exists(directory.path() / "out.png"));

	// The content decides, not the name: a PNG named .mov converts.
	ASSERT_TRUE(converter.write(opaqueImage(), std::nullopt, directory.url("still.png")));
	fs::rename(directory.path() / "still.png", directory.path() / "still.mov");
	// The source type is found from its bytes, but the output type still follows from the
	// extension, here JPEG.
	auto converted = converter.convert(directory.url("still.mov"), directory.url("still.jpg"));
	ASSERT_TRUE(converted);
	EXPECT_TRUE(Image::load(*converted));
}

TEST(ImageConverter, DecodingRefusesOversizedAndMalformedFiles)
{
	auto data = ImageConverter().createFileData(opaqueImage(), std::nullopt, BitmapFileType::png);
	ASSERT_TRUE(data);
	// The limit counts pixels and is inclusive: 64 * 48 = 3072 is accepted and 3071 is refused.
	EXPECT_TRUE(Image::decode(data->span(), width * height));
	EXPECT_FALSE(Image::decode(data->span(), width * height - 1));
	// The PNG signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes still announce a
	// valid size but hold no complete picture.
	EXPECT_FALSE(Image::decode(data->span().first(40)));

	// A BMP whose pixels would start far past its end: the image library's own memory reader
	// copied from beyond the buffer for it.
	auto bmp = ImageConverter().createFileData(opaqueImage(), std::nullopt, BitmapFileType::bmp);
	ASSERT_TRUE(bmp);
	// The changes are made to a copy, because the intact encoding is needed again below.
	std::vector<std::uint8_t> hostile(bmp->span().begin(), bmp->span().end());
	// Bytes 10 to 13 of a BMP hold the offset of its pixels, so filling them with 0xFF gives
	// 4294967295, far more than the size of the file.
	for (std::size_t i = 10; i < 14; ++i)
		hostile[i] = 0xFF;
	EXPECT_FALSE(Image::decode(hostile));

	// Run-length compression at 24 bits, which the reader crashed on; and pixels cut short.
	std::vector<std::uint8_t> compressed(bmp->span().begin(), bmp->span().end());
	// The compression field begins at byte 30, 14 bytes of file header plus 16 into the next
	// header. Setting its low byte to 1 selects run-length coding.
	compressed[30] = 1;
	EXPECT_FALSE(Image::decode(compressed));
	EXPECT_FALSE(Image::decode(bmp->span().first(bmp->size() - 1)));
	// The unaltered bytes still decode, which shows that the refusals above come from the changes.
	EXPECT_TRUE(Image::decode(bmp->span()));

	// JPEG 2000 is checked against the limit before the codec allocates for the image.
	auto jp2 = ImageConverter().createFileData(opaqueImage(), std::nullopt, BitmapFileType::jpeg2000);
	ASSERT_TRUE(jp2);
	EXPECT_TRUE(Image::decode(jp2->span(), width * height));
	EXPECT_FALSE(Image::decode(jp2->span(), width * height - 1));
}

// A JPEG cut short decodes without complaint into a picture whose missing part is grey: only
// its end marker tells a whole file. Bytes after the marker (camera trailers) are the file's own.
TEST(ImageConverter, JpegWithoutItsEndMarkerIsNoImage)
{
	TemporaryDirectory directory;
	const ImageConverter converter;
	// Large enough that the cut lands in the middle of the picture's data.
	std::vector<std::uint8_t> bgra(640 * 480 * 4);
	for (std::size_t i = 0; i < bgra.size(); ++i)
		bgra[i] = std::uint8_t(i * 7 + i / 2560);
	const auto picture = Image::fromPixels(bgra, 640, 480, 640 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	ASSERT_TRUE(picture);
	auto jpeg = converter.createFileData(*picture, std::nullopt, BitmapFileType::jpeg);
	ASSERT_TRUE(jpeg);
	const std::vector<std::uint8_t> whole(jpeg->span().begin(), jpeg->span().end());
	ASSERT_TRUE(Image::decode(whole));
	std::vector<std::uint8_t> trailer = whole;
	trailer.insert(trailer.end(), { 0x00, 0x00, 'C', 'A', 'M', 0xFF, 0xD8 });
	EXPECT_TRUE(Image::decode(trailer));

	struct Cut {
		const char *what;
		std::size_t keep;
	};
	const Cut cuts[] = {
		{ "half the scan", whole.size() / 2 },
		{ "all but the end marker", whole.size() - 2 },
		{ "all but its last byte", whole.size() - 1 },
		{ "the headers only", 300 },
	};
	for (const Cut &cut : cuts) {
		SCOPED_TRACE(cut.what);
		EXPECT_FALSE(Image::decode(std::span(whole).first(cut.keep)));
	}

	const fs::path truncated = directory.path() / "cut.jpg";
	std::ofstream(truncated, std::ios::binary)
		.write(reinterpret_cast<const char *>(whole.data()), std::streamsize(whole.size() / 2));
	auto converted = converter.convert(URL::fileURL(truncated), directory.url("cut.png"));
	ASSERT_FALSE(converted);
	EXPECT_EQ(converted.error(), ImageConverterError::invalidInput);
	EXPECT_FALSE(fs::exists(directory.path() / "cut.png"));
}

// Binary PPM and PGM, as our tools write them: samples scaled to 0-255, grey spread to RGB,
// comments in the header; anything short, oversized or out of range refused.
TEST(ImageConverter, DecodesBinaryNetpbm)
{
	auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
	using namespace std::string_view_literals;
	struct Case {
		const char *what;
		std::string_view file;
		std::vector<std::uint8_t> pixels; // empty: refused
	};
	const Case cases[] = {
		{ "PPM", "P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06"sv, { 1, 2, 3, 4, 5, 6 } },
		{ "PPM with a comment and a small maximum", "P6 # ours\n1 1 15\n\x0f\x00\x08"sv, { 255, 0, 136 } },
		{ "PGM", "P5\n2 1\n255\n\x00\xc8"sv, { 0, 0, 0, 200, 200, 200 } },
		{ "PGM of 16 bits", "P5\n2 1\n65535\n\x80\x00\xff\xff"sv, { 128, 128, 128, 255, 255, 255 } },
		{ "pixels cut short", "P6\n2 1\n255\n\x01\x02\x03\x04\x05"sv, {} },
		{ "no white space after the header", "P5\n1 1\n255"sv, {} },
		{ "zero width", "P5\n0 1\n255\n"sv, {} },
		{ "maximum of zero", "P5\n1 1\n0\n\x00"sv, {} },
		{ "maximum past 16 bits", "P5\n1 1\n65536\n\x00\x00"sv, {} },
		{ "a header number too long", "P5\n1234567890 1\n255\n"sv, {} },
		{ "more pixels than allowed", "P5\n100000 100000\n255\n"sv, {} },
		{ "ASCII Netpbm", "P3\n1 1\n255\n1 2 3\n"sv, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const auto image = Image::decode(bytes(c.file));
		if (c.pixels.empty()) {
			EXPECT_FALSE(image);
			continue;
		}
		ASSERT_TRUE(image);
		EXPECT_EQ(image->channelCount(), 3);
		EXPECT_EQ(std::vector(image->pixels().begin(), image->pixels().end()), c.pixels);
	}
}

TEST(ImageConverter, WithoutOverwritingKeepsAnExistingFile)
{
	TemporaryDirectory directory;
	writeText(directory.path() / "taken.png", "keep me");
	// The existing file must count as a failed write and keep its text, even though the image
	// could be encoded.
	auto result = ImageConverter().write(opaqueImage(), std::nullopt, directory.url("taken.png"),
					     ImageConverter::WriteOptions::withoutOverwriting);
	ASSERT_FALSE(result);
	EXPECT_EQ(result.error(), ImageConverterError::unableToWriteFile);
	std::ifstream in(directory.path() / "taken.png");
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
	EXPECT_EQ(directory.entryCount(), 1u); // no temporary left behind

	// The option only guards names that are taken, so a free name is written as usual.
	ASSERT_TRUE(ImageConverter().write(opaqueImage(), std::nullopt, directory.url("free.png"),
					   ImageConverter::WriteOptions::withoutOverwriting));
	EXPECT_TRUE(Image::load(directory.url("free.png")));
}

TEST(ImageConverter, AsynchronousWriteCompletesOnTheMainQueue)
{
	TemporaryDirectory directory;
	// The outer optional says whether the completion has run, and the value inside it says whether
	// the write succeeded. That is why the two are checked separately below.
	std::optional<ImageConverter::WriteResult> result;
	bool onMainThread = false;
	ImageConverter::writeAsync(opaqueImage(), std::nullopt, directory.url("later.png"), ImageConverter::WriteOptions::none,
				   [&](ImageConverter::WriteResult r) {
					   // This is set before the result, because the result is what ends the wait.
					   onMainThread = KXBase::MainQueue::isCurrentThread();
					   result = std::move(r);
				   });
	// The completion is delivered on this thread, so the run loop has to turn here. Simply
	// blocking until the result appears would keep it from ever arriving.
	ASSERT_TRUE(KXBase::RunLoop::runUntil([&] { return result.has_value(); }, 30));
	EXPECT_TRUE(onMainThread);
	ASSERT_TRUE(*result);
	EXPECT_TRUE(Image::load(directory.url("later.png")));
}

namespace {

/// Pixels 2.5 µm across and 3.2 µm down, so a swap of the axes shows.
ImageScale specimenScale()
{
	return ImageScale{ 2.5, 3.2, 1450, 8.5, "x10 lens, 100% calibrated" };
}

Image scaledImage()
{
	Image image = opaqueImage();
	image.setScale(specimenScale());
	return image;
}

} // namespace

TEST(ImageScale, RecordRoundTripsAndRefusesWhatIsNoRecord)
{
	const ImageScale full = specimenScale();
	EXPECT_EQ(ImageScale::fromRecord(full.record()), full);
	EXPECT_EQ(full.record().find('\n'), std::string::npos);
	const ImageScale bare = *ImageScale::square(0.1);
	EXPECT_EQ(ImageScale::fromRecord(bare.record()), bare);
	EXPECT_EQ(bare.record(), "kx-scale/1 pixel-width-um=0.1 pixel-height-um=0.1");
	// A later version's fields are skipped.
	EXPECT_EQ(ImageScale::fromRecord("kx-scale/1 pixel-width-um=2 tint=blue pixel-height-um=2"), ImageScale::square(2));

	for (const char *text : { "", "kx-scale/1", "kx-scale/10 pixel-width-um=2 pixel-height-um=2",
				  "kx-scale/1 pixel-width-um=2", "kx-scale/1 pixel-width-um=0 pixel-height-um=2",
				  "kx-scale/1 pixel-width-um=-1 pixel-height-um=2", "kx-scale/1 pixel-width-um=inf pixel-height-um=2",
				  "kx-scale/1 pixel-width-um=2x pixel-height-um=2", "kx-scale/1 pixel-width-um=2 pixel-height-um=2 label=%4",
				  "kx-scale/1 pixel-width-um=2 pixel-height-um=2 zoom-position=1.5", "kx-scale/1 pixel-width-um 2" }) {
		SCOPED_TRACE(text);
		EXPECT_FALSE(ImageScale::fromRecord(text));
	}
	EXPECT_EQ(ImageScale::fromFieldOfView(1.8, 1920)->pixelWidthMicrometres, 1.8 * 1000 / 1920);
	EXPECT_FALSE(ImageScale::fromFieldOfView(0, 1920));
	EXPECT_FALSE(ImageScale::fromFieldOfView(1.8, 0));
}

// Every format with a place for it keeps the resolution where another program finds it, and
// TIFF, PNG and JPEG the whole record beside the caller's own description; GIF has no place.
TEST(ImageConverter, ScaleIsWrittenWhereTheFormatHasAPlaceAndReadBack)
{
	TemporaryDirectory directory;
	const ImageConverter converter;
	const ImageConverter::Metadata metadata{ { "ImageDescription", std::string("specimen 7") } };
	struct Case {
		const char *name;
		bool independentReader; // ImageMagick reads no JPEG 2000 resolution box
		bool fullRecord;
	};
	for (const Case &c : { Case{ "s.tif", true, true }, Case{ "s.png", true, true }, Case{ "s.jpg", true, true },
			       Case{ "s.bmp", true, false }, Case{ "s.jp2", false, false } }) {
		SCOPED_TRACE(c.name);
		ASSERT_TRUE(converter.write(scaledImage(), metadata, directory.url(c.name)));
		if (c.independentReader) {
			const auto resolution = identifiedPixelsPerCentimetre(directory.path() / c.name);
			ASSERT_TRUE(resolution);
			EXPECT_NEAR(resolution->first, 4000, 0.5);
			EXPECT_NEAR(resolution->second, 3125, 0.5);
		}
		const auto loaded = Image::load(directory.url(c.name));
		ASSERT_TRUE(loaded && loaded->scale());
		if (c.fullRecord) {
			EXPECT_EQ(*loaded->scale(), specimenScale());
			EXPECT_EQ(loaded->metadata().at("ImageDescription"), Image::MetadataValue(std::string("specimen 7")));
		} else {
			EXPECT_NEAR(loaded->scale()->pixelWidthMicrometres, 2.5, 1e-3);
			EXPECT_NEAR(loaded->scale()->pixelHeightMicrometres, 3.2, 1e-3);
		}
		EXPECT_EQ(loaded->pixels().size(), opaqueImage().pixels().size());
	}
	for (const char *name : { "s.gif", "s.j2k" }) {
		SCOPED_TRACE(name);
		ASSERT_TRUE(converter.write(scaledImage(), std::nullopt, directory.url(name)));
		const auto loaded = Image::load(directory.url(name));
		ASSERT_TRUE(loaded);
		EXPECT_FALSE(loaded->scale());
	}
}

// Conversions keep the scale from one place to another, through a format without text (BMP).
TEST(ImageConverter, ConvertKeepsTheScaleBetweenFormatsWithAPlace)
{
	TemporaryDirectory directory;
	const ImageConverter converter;
	ASSERT_TRUE(converter.write(scaledImage(), std::nullopt, directory.url("a.tif")));
	ASSERT_TRUE(converter.convert(directory.url("a.tif"), directory.url("b.bmp")));
	ASSERT_TRUE(converter.convert(directory.url("b.bmp"), directory.url("c.jp2")));
	ASSERT_TRUE(converter.convert(directory.url("c.jp2"), directory.url("d.png")));
	const auto resolution = identifiedPixelsPerCentimetre(directory.path() / "d.png");
	ASSERT_TRUE(resolution);
	EXPECT_NEAR(resolution->first, 4000, 0.5);
	EXPECT_NEAR(resolution->second, 3125, 0.5);
	ASSERT_TRUE(converter.convert(directory.url("a.tif"), directory.url("e.jpg")));
	EXPECT_EQ(Image::load(directory.url("e.jpg"))->scale(), specimenScale());
}

// Another program's files: a metric resolution is a scale, a print resolution in inches is not.
TEST(ImageScale, OnlyMetricResolutionsOfOtherProgramsAreTakenAsAScale)
{
	TemporaryDirectory directory;
	struct Case {
		const char *name;
		const char *options;
		std::optional<double> pixelMicrometres;
	};
	for (const Case &c : { Case{ "cm.tif", "-units PixelsPerCentimeter -density 400", 25.0 },
			       Case{ "cm.jpg", "-units PixelsPerCentimeter -density 400", 25.0 },
			       Case{ "inch.tif", "-units PixelsPerInch -density 72", std::nullopt },
			       Case{ "inch.jpg", "-units PixelsPerInch -density 300", std::nullopt } }) {
		SCOPED_TRACE(c.name);
		const fs::path file = directory.path() / c.name;
		const std::string command = std::string("convert -size 40x40 xc:gray ") + c.options + " '" + file.string() + "'";
		ASSERT_EQ(std::system(command.c_str()), 0);
		const auto loaded = Image::load(URL::fileURL(file));
		ASSERT_TRUE(loaded);
		if (c.pixelMicrometres) {
			ASSERT_TRUE(loaded->scale());
			EXPECT_NEAR(loaded->scale()->pixelWidthMicrometres, *c.pixelMicrometres, 1e-3);
		} else {
			EXPECT_FALSE(loaded->scale());
		}
	}
}
