// Hostile and damaged pictures: each is refused with the limit it passed, or read with what is
// past the limits left out, in bounded memory; none throws or crashes. The files are made by code.
#include "HostileImages.h"

#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/ImageLimits.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory takes terabytes of address space: no limit can be set under it.
constexpr bool addressSpaceCanBeLimited = false;
#else
constexpr bool addressSpaceCanBeLimited = true;
#endif

/// A field of /proc/self/status in kilobytes ("VmRSS").
long statusKiB(std::string_view field)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
			return std::stol(line.substr(field.size() + 1));
	}
	return -1;
}

struct ChildOutcome {
	/// Whether the child ran to its end (no signal, no exception out of the library).
	bool finished = false;
	/// What the work said.
	std::string answer;
	/// How much the child's resident memory grew at its peak.
	long peakGrowthMiB = 0;
};

/// Runs the work in a child process, where it may take at most room bytes of address space
/// more than the child started with (where that can be limited) and a minute of CPU.
template<typename Work>
ChildOutcome inChild(Work work, std::uint64_t room = std::uint64_t(768) << 20)
{
	int pipeEnds[2];
	if (::pipe(pipeEnds) != 0)
		return {};
	const pid_t child = ::fork();
	if (child == 0) {
		::close(pipeEnds[0]);
		std::ofstream("/proc/self/clear_refs") << "5";
		const long before = statusKiB("VmRSS");
		if (addressSpaceCanBeLimited) {
			const rlim_t limit = rlim_t(statusKiB("VmSize")) * 1024 + room;
			const rlimit addressSpace{ limit, limit };
			::setrlimit(RLIMIT_AS, &addressSpace);
		}
		const rlimit cpu{ 60, 60 };
		::setrlimit(RLIMIT_CPU, &cpu);
		const std::string answer = work();
		const std::string report = std::to_string((statusKiB("VmHWM") - before) / 1024) + "\n" + answer;
		[[maybe_unused]] const ssize_t written = ::write(pipeEnds[1], report.data(), report.size());
		::_exit(0);
	}
	::close(pipeEnds[1]);
	std::string report;
	char buffer[4096];
	for (ssize_t count; (count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
		report.append(buffer, std::size_t(count));
	::close(pipeEnds[0]);
	int status = 0;
	::waitpid(child, &status, 0);
	ChildOutcome outcome;
	outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.find('\n') != std::string::npos;
	if (outcome.finished) {
		outcome.peakGrowthMiB = std::stol(report.substr(0, report.find('\n')));
		outcome.answer = report.substr(report.find('\n') + 1);
	}
	return outcome;
}

/// "WxH" of a decoded picture, or "refused: " and the reason.
std::string decodeAnswer(std::span<const std::uint8_t> bytes)
{
	const auto image = Image::decodeExplaining(bytes);
	if (!image)
		return "refused: " + image.error();
	return std::to_string(image->width()) + "x" + std::to_string(image->height());
}

HostileImages::Bytes encoded(const Image &image, BitmapFileType type)
{
	const auto data = ImageConverter().createFileData(image, std::nullopt, type);
	EXPECT_TRUE(data);
	return data ? HostileImages::Bytes(data->span().begin(), data->span().end()) : HostileImages::Bytes();
}

HostileImages::Bytes seed(const char *name)
{
	std::ifstream file(fs::path(KX_TEST_FUZZ_SEEDS) / name, std::ios::binary);
	return HostileImages::Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

HostileImages::Bytes firstPart(HostileImages::Bytes bytes, double share)
{
	bytes.resize(std::size_t(double(bytes.size()) * share));
	return bytes;
}

} // namespace

// A few bytes claiming gigabytes, scans without end, strips past the end: refused before the
// pixels are decoded, saying which limit, within a few megabytes, and never with an exception
// out of the library when memory runs short (the 69-byte PNG threw std::bad_alloc under an
// address-space limit; the JPEG 2000 ones took 2 and 7.8 GB; the cut TIFF loaded whole).
TEST(HostileImages, FilesClaimingMoreThanTheirDataAreRefusedInBoundedMemory)
{
	const Image picture = HostileImages::smallPicture(96, 96);
	struct Case {
		const char *name;
		HostileImages::Bytes bytes;
		const char *reason;
	};
	const Case cases[] = {
		{ "69-byte PNG of 10954x10954 RGBA", HostileImages::pngClaimingHugeSize(), "cannot fill" },
		{ "TIFF of 10954x10954 on one small stream", HostileImages::tiffClaimingHugeSize(), "cannot fill" },
		{ "TIFF cut in half", HostileImages::truncatedTiff(), "past the end" },
		{ "JPEG 2000 of 10954x10954x3", HostileImages::jpeg2000Claiming(10954, 10954, 3), "bytes to decode" },
		{ "JPEG 2000 of 10954x10954x16", HostileImages::jpeg2000Claiming(10954, 10954, 16), "bytes to decode" },
		{ "JPEG of 5000 scans", HostileImages::progressiveJpeg(5000), "scans" },
		{ "GIF cut short", firstPart(encoded(picture, BitmapFileType::gif), 0.6), "cut short" },
		{ "JPEG 2000 cut short", firstPart(encoded(picture, BitmapFileType::jpeg2000), 0.6), "cut short" },
		{ "WebP cut short", firstPart(seed("opaque.webp"), 0.6), "cut short" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_FALSE(c.bytes.empty());
		const ChildOutcome outcome = inChild([&] { return decodeAnswer(c.bytes); });
		ASSERT_TRUE(outcome.finished) << "the decoding crashed or threw";
		EXPECT_TRUE(outcome.answer.starts_with("refused: ")) << outcome.answer;
		EXPECT_NE(outcome.answer.find(c.reason), std::string::npos) << outcome.answer;
		EXPECT_LT(outcome.peakGrowthMiB, 64);
	}
	// The same files whole, as writers make them, still read.
	EXPECT_EQ(decodeAnswer(HostileImages::tiff(256, 256, 16)), "256x256");
	EXPECT_EQ(decodeAnswer(encoded(picture, BitmapFileType::gif)), "96x96");
	EXPECT_EQ(decodeAnswer(encoded(picture, BitmapFileType::jpeg2000)), "96x96");
	EXPECT_FALSE(decodeAnswer(seed("opaque.webp")).starts_with("refused"));
	EXPECT_EQ(decodeAnswer(HostileImages::progressiveJpeg(ImageLimits::maximumJpegScans)), "64x64");
}

// A picture whose size its data can fill, but whose pixels the address space cannot hold:
// Image::decode gives nothing (it threw std::bad_alloc out of the library).
TEST(HostileImages, MemoryRunningShortIsARefusalNotAnException)
{
	if (!addressSpaceCanBeLimited)
		GTEST_SKIP() << "the address space cannot be limited under a sanitizer";
	const HostileImages::Bytes grey = HostileImages::greyPng(10000, 10000);
	const ChildOutcome outcome = inChild([&] { return decodeAnswer(grey); }, std::uint64_t(256) << 20);
	ASSERT_TRUE(outcome.finished) << "the decoding crashed or threw";
	EXPECT_NE(outcome.answer.find("refused: not enough memory"), std::string::npos) << outcome.answer;
}

// 300 zTXt chunks of 7.9 MB each in a 2.4 MB file took up to 4.7 GB and ten seconds; 300 plain
// texts were all kept. Text past the count and size limits is left out before any reader
// inflates it, and the metadata counts what was.
TEST(HostileImages, TextPastTheLimitsIsLeftOutAndCounted)
{
	struct Case {
		const char *name;
		HostileImages::Bytes bytes;
		std::int64_t omitted;
		std::size_t kept;
	};
	const Case cases[] = {
		{ "300 zTXt of 7.9 MB", HostileImages::pngTextBomb(300, 7'900'000), 300, 0 },
		{ "300 short texts", HostileImages::pngManyTexts(300, 16), 300 - ImageLimits::maximumTextEntries,
		  ImageLimits::maximumTextEntries },
		{ "20 texts of 100 KB", HostileImages::pngManyTexts(20, 100'000), 20 - 10, 10 },
		{ "3 zTXt of 300 KB", HostileImages::pngTextBomb(3, 300'000), 0, 3 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const ChildOutcome outcome = inChild([&]() -> std::string {
			const auto image = Image::decodeExplaining(c.bytes);
			if (!image)
				return "refused: " + image.error();
			const auto &metadata = image->metadata();
			const auto omitted = metadata.find(std::string(ImageLimits::textOmittedKey));
			std::size_t kept = 0, bytes = 0;
			for (const auto &[name, value] : metadata) {
				if (name.starts_with("Note")) {
					++kept;
					bytes += name.size() + std::get<std::string>(value).size();
				}
			}
			return std::to_string(omitted == metadata.end() ? 0 : std::get<std::int64_t>(omitted->second)) + " " +
			       std::to_string(kept) + " " + std::to_string(bytes <= ImageLimits::maximumTextBytes);
		});
		ASSERT_TRUE(outcome.finished) << "the decoding crashed or threw";
		EXPECT_EQ(outcome.answer, std::to_string(c.omitted) + " " + std::to_string(c.kept) + " 1");
		EXPECT_LT(outcome.peakGrowthMiB, 64);
	}
}

// The image library's GIF writer corrupted its heap past 16,909,320 pixels (4096x4129 crashed):
// such a GIF is refused, with the reason, before the writer runs.
TEST(HostileImages, GifPastItsWritersCountIsRefusedBeforeItRuns)
{
	for (const auto &[across, down] : { std::pair{ 4096, 4129 }, std::pair{ 4097, 4096 } }) {
		SCOPED_TRACE(std::to_string(across) + "x" + std::to_string(down));
		const std::vector<std::uint8_t> pixels(std::size_t(across) * std::size_t(down) * 4, 90);
		const auto image = Image::fromPixels(pixels, across, down, std::size_t(across) * 4, Image::PixelFormat::bgra8,
						     Image::Alpha::ignored);
		ASSERT_TRUE(image);
		const auto refusal = ImageConverter::encodingRefusal(*image, std::nullopt, BitmapFileType::gif);
		ASSERT_TRUE(refusal);
		EXPECT_NE(refusal->find(std::to_string(ImageLimits::maximumGifPixelCount)), std::string::npos) << *refusal;
		const auto gif = ImageConverter().createFileData(*image, std::nullopt, BitmapFileType::gif);
		ASSERT_FALSE(gif);
		EXPECT_EQ(gif.error(), ImageConverterError::unableToCreateData);
		EXPECT_FALSE(ImageConverter::encodingRefusal(*image, std::nullopt, BitmapFileType::png));
	}
}

// A description over the segments' room failed the save with only "could not be written", and
// EXIF past its limit was dropped silently: now refused with the reason, and text up to the
// limit is kept whole in every segment.
TEST(HostileImages, JpegTextPastItsSegmentsIsRefusedNotLost)
{
	const Image picture = HostileImages::smallPicture();
	const std::string longest(ImageLimits::maximumJpegTextBytes - 100, 'd');
	for (const std::size_t size : { std::size_t(65'000), std::size_t(70'000), std::size_t(ImageLimits::maximumJpegTextBytes + 1) }) {
		SCOPED_TRACE(size);
		const ImageConverter::Metadata metadata{ { "ImageDescription", std::string(size, 'd') } };
		const auto refusal = ImageConverter::encodingRefusal(picture, metadata, BitmapFileType::jpeg);
		ASSERT_TRUE(refusal);
		EXPECT_NE(refusal->find(std::to_string(ImageLimits::maximumJpegTextBytes)), std::string::npos) << *refusal;
		EXPECT_FALSE(ImageConverter().createFileData(picture, metadata, BitmapFileType::jpeg));
		// PNG and TIFF hold it.
		EXPECT_FALSE(ImageConverter::encodingRefusal(picture, metadata, BitmapFileType::png));
	}
	// An artist's long name goes into EXIF beside the description: counted too.
	const ImageConverter::Metadata withArtist{ { "ImageDescription", longest }, { "Artist", std::string(200, 'a') } };
	EXPECT_TRUE(ImageConverter::encodingRefusal(picture, withArtist, BitmapFileType::jpeg));

	const ImageConverter::Metadata metadata{ { "ImageDescription", longest } };
	const auto jpeg = ImageConverter().createFileData(picture, metadata, BitmapFileType::jpeg);
	ASSERT_TRUE(jpeg);
	const auto image = Image::decode(jpeg->span());
	ASSERT_TRUE(image);
	EXPECT_EQ(std::get<std::string>(image->metadata().at("ImageDescription")), longest);
}

// Only "finite and > 0" was checked: 4.9e-324 µm (infinite pixels per centimetre), 1e-300,
// 6.5e138 and 4.3e13 were read from files and written into the next. A scale outside 1 nm to
// 10 cm is none, with the reason in the metadata; the edges are scales.
TEST(HostileImages, ScalesNoMicroscopeHasAreNoScale)
{
	for (const char *size : { "4.9e-324", "1e-300", "6.5e138", "4.3e13", "0.000999", "100001" }) {
		SCOPED_TRACE(size);
		// strtod, not stod: a subnormal is a number, not an error.
		const double value = std::strtod(size, nullptr);
		EXPECT_FALSE(ImageScale::square(value));
		Image image = HostileImages::smallPicture();
		image.setScale(ImageScale{ value, 1, std::nullopt, std::nullopt, {} });
		EXPECT_FALSE(image.scale());
		EXPECT_TRUE((ImageScale{ value, 1, std::nullopt, std::nullopt, {} }.invalidity()));

		const auto loaded = Image::decode(HostileImages::pngWithScaleRecord(size));
		ASSERT_TRUE(loaded);
		EXPECT_FALSE(loaded->scale());
		const auto refused = loaded->metadata().find(std::string(ImageLimits::scaleRefusedKey));
		ASSERT_NE(refused, loaded->metadata().end());
		EXPECT_NE(std::get<std::string>(refused->second).find("outside"), std::string::npos);
		// Nor is it written into the next file.
		const auto bmp = ImageConverter().createFileData(*loaded, std::nullopt, BitmapFileType::bmp);
		ASSERT_TRUE(bmp);
		const auto again = Image::decode(bmp->span());
		ASSERT_TRUE(again);
		EXPECT_FALSE(again->scale());
	}
	for (const double size : { ImageLimits::minimumPixelSizeMicrometres, ImageLimits::maximumPixelSizeMicrometres }) {
		SCOPED_TRACE(size);
		Image image = HostileImages::smallPicture();
		image.setScale(ImageScale::square(size));
		ASSERT_TRUE(image.scale());
		for (const BitmapFileType type : { BitmapFileType::png, BitmapFileType::jpeg, BitmapFileType::tiff, BitmapFileType::bmp,
						   BitmapFileType::jpeg2000 }) {
			SCOPED_TRACE(uniformTypeIdentifier(type));
			const auto file = ImageConverter().createFileData(image, std::nullopt, type);
			ASSERT_TRUE(file);
			const auto back = Image::decode(file->span());
			ASSERT_TRUE(back && back->scale());
			EXPECT_NEAR(back->scale()->pixelWidthMicrometres / size, 1, 1e-4);
			EXPECT_NEAR(back->scale()->pixelHeightMicrometres / size, 1, 1e-4);
		}
	}
}
