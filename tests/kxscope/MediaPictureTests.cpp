#include "HostileImages.h"
#include "ToolProcess.h"

#include <KXMediaKit/ImageConverter.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace KXMediaKit;

namespace {

class KxscopeMediaPicture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "kx-tool-picture-XXXXXX").string();
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		directory = pattern;
		// Four bytes a pixel in the order blue, green, red, padding: 64 * 48 * 4 = 12288 bytes.
		// The fourth byte stays 0, which would mean fully transparent if it were read as alpha,
		// hence Alpha::ignored below.
		std::vector<std::uint8_t> bgra(64 * 48 * 4);
		for (std::size_t i = 0; i < bgra.size(); i += 4)
			bgra[i + 2] = 255; // red
		const auto image = Image::fromPixels(bgra, 64, 48, 64 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
		ASSERT_TRUE(ImageConverter().write(*image, std::nullopt, KXBase::URL::fileURL(directory / "red.png")));
	}
	void TearDown() override { fs::remove_all(directory); }
	std::string path(const char *name) const { return (directory / name).string(); }

	fs::path directory;
};

} // namespace

TEST_F(KxscopeMediaPicture, ConvertsAPictureByTheDestinationsExtension)
{
	for (const char *name : { "red.jpg", "red.tif", "red.bmp", "red.gif", "red.jp2" }) {
		SCOPED_TRACE(name);
		ToolProcess tool({ "media", "convert", path("red.png"), path(name) });
		EXPECT_EQ(tool.wait(), 0) << tool.errors();
		ASSERT_EQ(tool.lines().size(), 1u);
		EXPECT_EQ(tool.lines()[0], path(name));
		const auto image = Image::load(KXBase::URL::fileURL(path(name)));
		ASSERT_TRUE(image);
		// Loaded pixels start with red. The limits of 200 and 60 leave room for lossy codecs,
		// while a swapped picture would have about 0 here and 255 at index 2.
		EXPECT_GT(image->pixels()[0], 200); // still red, not blue
		EXPECT_LT(image->pixels()[2], 60);
	}
}

TEST_F(KxscopeMediaPicture, RefusesWhatItCannotConvertAndReplacesNothing)
{
	std::ofstream(path("taken.jpg")) << "precious";
	std::ofstream(path("notes.png")) << "no picture";
	// A JPEG cut short, as a copy from a stick pulled too early leaves it.
	const std::string makeJpeg = "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x480 "
				     "-frames:v 1 -y '" +
				     path("whole.jpg") + "'";
	ASSERT_EQ(std::system(makeJpeg.c_str()), 0);
	fs::resize_file(path("whole.jpg"), fs::file_size(path("whole.jpg")) / 2);
	struct Case {
		std::string source;
		std::string destination;
		std::string message;
	};
	const Case cases[] = {
		{ path("red.png"), path("taken.jpg"), "exists" },
		{ path("notes.png"), path("out.jpg"), "not a readable" },
		{ path("whole.jpg"), path("out.png"), "not a readable" },
		{ path("red.png"), path("missing/out.jpg"), "the folder " + path("missing") + " does not exist" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.destination);
		ToolProcess tool({ "media", "convert", c.source, c.destination });
		EXPECT_EQ(tool.wait(), 1);
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
	}
	std::ifstream in(path("taken.jpg"));
	EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
	EXPECT_FALSE(fs::exists(path("out.jpg")));
	EXPECT_FALSE(fs::exists(path("out.png")));
}

TEST_F(KxscopeMediaPicture, ListsNewestFirstWithAStoreOfItsOwn)
{
	const fs::path data = directory / "data";
	::setenv("XDG_DATA_HOME", data.c_str(), 1);
	const fs::path media = directory / "media";
	fs::create_directory(media);
	std::ofstream(media / "older.png") << "x";
	// Recreate until the file system's clock has moved on, so the order is not a tie.
	const auto born = [](const fs::path &path) {
		struct statx status {};
		::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &status);
		const auto &time = (status.stx_mask & STATX_BTIME) ? status.stx_btime : status.stx_mtime;
		return std::pair{ time.tv_sec, time.tv_nsec };
	};
	do {
		fs::remove(media / "newer.jpg");
		std::ofstream(media / "newer.jpg") << "y";
	} while (born(media / "newer.jpg") <= born(media / "older.png"));
	std::ofstream(media / "clip.mov") << "z";
	std::ofstream(media / ".hidden.png") << "h";

	ToolProcess images({ "media", "list", media.string() });
	EXPECT_EQ(images.wait(), 0) << images.errors();
	EXPECT_EQ(images.lines(), (std::vector<std::string>{ (media / "newer.jpg").string(), (media / "older.png").string() }));

	ToolProcess videos({ "media", "list", media.string(), "--kind", "video", "--json" });
	EXPECT_EQ(videos.wait(), 0) << videos.errors();
	ASSERT_EQ(videos.lines().size(), 1u);
	const auto line = nlohmann::json::parse(videos.lines()[0]);
	EXPECT_EQ(line["path"], (media / "clip.mov").string());

	ToolProcess missing({ "media", "list", (directory / "absent").string() });
	EXPECT_EQ(missing.wait(), 1);
	ToolProcess badKind({ "media", "list", media.string(), "--kind", "sound" });
	EXPECT_EQ(badKind.wait(), 2);

	// A listing neither stores nor watches the directory: no store is made, the user's or one of
	// the tool's own.
	EXPECT_FALSE(fs::exists(data / "kxscope"));
}

TEST_F(KxscopeMediaPicture, CameraSnapshotsAreWrittenInEveryPictureType)
{
	// The Netpbm file holds the pixels uncompressed, which makes it the reference for the other
	// types.
	ToolProcess reference({ "camera", "snapshot", path("frame.ppm"), "--virtual" });
	ASSERT_EQ(reference.wait(), 0) << reference.errors();
	// Netpbm's header, then RGB rows.
	std::ifstream ppm(path("frame.ppm"), std::ios::binary);
	const std::string bytes(std::istreambuf_iterator<char>(ppm), {});
	// The header is 16 bytes long, and 1280 * 720 * 3 = 2764800 bytes of pixels follow it.
	const std::string header = "P6\n1280 720\n255\n";
	ASSERT_EQ(bytes.substr(0, header.size()), header);
	// A view into bytes, which must outlive it.
	const std::string_view rgb = std::string_view(bytes).substr(header.size());

	struct Case {
		const char *name;
		double tolerance; // mean difference per channel: codec loss plus the test picture's noise patch
	};
	// GIF gets the widest tolerance because its palette holds at most 256 colours; JPEG comes next
	// for its lossy coding.
	for (const Case &c : { Case{ "frame.png", 3 }, Case{ "frame.jpg", 6 }, Case{ "frame.tif", 3 }, Case{ "frame.bmp", 3 },
			       Case{ "frame.gif", 12 }, Case{ "frame.jp2", 3 } }) {
		SCOPED_TRACE(c.name);
		ToolProcess tool({ "camera", "snapshot", path(c.name), "--virtual" });
		ASSERT_EQ(tool.wait(), 0) << tool.errors();
		const auto image = Image::load(KXBase::URL::fileURL(path(c.name)));
		ASSERT_TRUE(image);
		ASSERT_EQ(image->width(), 1280);
		ASSERT_EQ(image->height(), 720);
		// Index i means the same channel of the same pixel in both pictures only if this one has
		// three channels as well.
		ASSERT_EQ(image->channelCount(), 3);
		// Against the Netpbm picture: red and blue in place (the colour bars would differ by far
		// more if they were swapped).
		double sum = 0;
		const auto pixels = image->pixels();
		// The reference byte is cast to std::uint8_t first, since a plain char may be signed and
		// 200 would then count as -56.
		for (std::size_t i = 0; i < pixels.size(); ++i)
			sum += std::abs(int(pixels[i]) - int(std::uint8_t(rgb[i])));
		// A sum of 5529600 over 2764800 channel values, for example, is a mean of 2 and passes a
		// tolerance of 3.
		EXPECT_LT(sum / double(pixels.size()), c.tolerance);
	}
}

// What `camera snapshot` writes as Netpbm converts like any picture, read by its content: the
// PPM with its exact pixels, and a grey PGM (16-bit samples too) spread to RGB.
TEST_F(KxscopeMediaPicture, ConvertsTheNetpbmFilesSnapshotsWrite)
{
	ToolProcess snapshot({ "camera", "snapshot", path("frame.ppm"), "--virtual" });
	ASSERT_EQ(snapshot.wait(), 0) << snapshot.errors();
	ToolProcess tool({ "media", "convert", path("frame.ppm"), path("frame.png"), "--json" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	EXPECT_EQ(tool.lines(), std::vector<std::string>{ R"({"event":"converted","from":")" + path("frame.ppm") +
							  R"(","to":")" + path("frame.png") + R"("})" });
	std::ifstream ppm(path("frame.ppm"), std::ios::binary);
	const std::string bytes(std::istreambuf_iterator<char>(ppm), {});
	const auto png = Image::load(KXBase::URL::fileURL(path("frame.png")));
	ASSERT_TRUE(png);
	ASSERT_EQ(png->width(), 1280);
	EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(png->pixels().data()), png->pixels().size()),
		  std::string_view(bytes).substr(std::string("P6\n1280 720\n255\n").size()));

	std::ofstream(path("grey.pgm"), std::ios::binary) << std::string("P5\n# grey\n2 1\n65535\n\x00\x00\xff\xff", 24);
	ToolProcess grey({ "media", "convert", path("grey.pgm"), path("grey.png") });
	ASSERT_EQ(grey.wait(), 0) << grey.errors();
	const auto spread = Image::load(KXBase::URL::fileURL(path("grey.png")));
	ASSERT_TRUE(spread);
	EXPECT_EQ(std::vector(spread->pixels().begin(), spread->pixels().end()),
		  (std::vector<std::uint8_t>{ 0, 0, 0, 255, 255, 255 }));
}

// A pixel size by hand lands in the file and in media info; a picture without one says null;
// a type with no place for a scale is refused before a picture is taken.
TEST_F(KxscopeMediaPicture, PixelSizeByHandAndMediaInfo)
{
	ToolProcess snapshot({ "camera", "snapshot", path("hand.png"), "--virtual", "--pixel-size", "2.5", "--json" });
	ASSERT_EQ(snapshot.wait(), 0) << snapshot.errors();
	EXPECT_EQ(parseLines(snapshot.lines()).at(0)["pixelSizeMicrometres"], 2.5);
	const auto resolution = identifiedPixelsPerCentimetre(path("hand.png"));
	ASSERT_TRUE(resolution);
	EXPECT_NEAR(resolution->first, 4000, 0.5);

	// media convert keeps it in a format without text.
	ToolProcess convert({ "media", "convert", path("hand.png"), path("hand.bmp") });
	ASSERT_EQ(convert.wait(), 0) << convert.errors();
	const auto converted = identifiedPixelsPerCentimetre(path("hand.bmp"));
	ASSERT_TRUE(converted);
	EXPECT_NEAR(converted->first, 4000, 0.5);

	ToolProcess text({ "media", "info", path("hand.bmp") });
	ASSERT_EQ(text.wait(), 0) << text.errors();
	ASSERT_GE(text.lines().size(), 4u);
	EXPECT_EQ(text.lines()[1], "  type: image/bmp");
	EXPECT_EQ(text.lines()[2], "  size: 1280x720");
	EXPECT_EQ(text.lines()[3], "  scale: 2.5 µm per pixel");

	ToolProcess plain({ "media", "info", path("red.png"), "--json" });
	ASSERT_EQ(plain.wait(), 0) << plain.errors();
	const auto described = parseLines(plain.lines());
	ASSERT_EQ(described.size(), 1u);
	EXPECT_EQ(described[0]["event"], "mediaInfo");
	EXPECT_EQ(described[0]["type"], "image/png");
	EXPECT_TRUE(described[0]["pixelSizeMicrometres"].is_null());
	EXPECT_EQ(described[0]["path"], path("red.png"));

	for (const char *name : { "hand.gif", "hand.ppm", "hand.j2k" }) {
		SCOPED_TRACE(name);
		ToolProcess refused({ "camera", "snapshot", path(name), "--virtual", "--pixel-size", "2.5" });
		EXPECT_EQ(refused.wait(), 2);
		EXPECT_NE(refused.errors().find("no place for a scale"), std::string::npos) << refused.errors();
		EXPECT_FALSE(fs::exists(path(name)));
	}
	// A pixel size no microscope has is refused with the range, not written.
	for (const char *size : { "1e-300", "6.5e138", "0" }) {
		SCOPED_TRACE(size);
		ToolProcess refused({ "camera", "snapshot", path("odd.png"), "--virtual", "--pixel-size", size });
		EXPECT_EQ(refused.wait(), 2);
		EXPECT_NE(refused.errors().find("0.001"), std::string::npos) << refused.errors();
		EXPECT_FALSE(fs::exists(path("odd.png")));
	}
	ToolProcess notAPicture({ "media", "info", path("absent.png") });
	EXPECT_EQ(notAPicture.wait(), 1);
	EXPECT_NE(notAPicture.errors().find("not a readable picture"), std::string::npos) << notAPicture.errors();
}

// A picture's text reached the terminal raw in text mode: an escape sequence could set its title
// or colour it, a newline forge a line of output. They are shown as escapes; --json escapes as
// JSON does and keeps the text as it is.
TEST_F(KxscopeMediaPicture, InfoShowsTheControlCharactersOfAFilesText)
{
	const std::string description = "\x1b]0;owned\x07red\nforged: yes\r\x9b"
					"2J";
	std::vector<std::uint8_t> bgra(16 * 16 * 4, 200);
	const auto image = Image::fromPixels(bgra, 16, 16, 16 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	const ImageConverter::Metadata metadata{ { "ImageDescription", description }, { "Artist", std::string("\x1b[31mred") } };
	ASSERT_TRUE(ImageConverter().write(*image, metadata, KXBase::URL::fileURL(path("escapes.png"))));

	ToolProcess text({ "media", "info", path("escapes.png") });
	ASSERT_EQ(text.wait(), 0) << text.errors();
	bool described = false;
	for (const std::string &line : text.lines()) {
		EXPECT_EQ(line.find_first_of("\x1b\x07\r"), std::string::npos) << line;
		EXPECT_FALSE(line.starts_with("forged")) << line;
		described = described || line == "  ImageDescription: \\e]0;owned\\x07red\\nforged: yes\\r\\x9b2J";
		EXPECT_NE(line, "  Artist: \x1b[31mred");
	}
	EXPECT_TRUE(described);

	ToolProcess json({ "media", "info", path("escapes.png"), "--json" });
	ASSERT_EQ(json.wait(), 0) << json.errors();
	const auto events = parseLines(json.lines());
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0]["metadata"]["Artist"], "\x1b[31mred");
}

// A refused file's reason names the limit it passed, for media info and media convert alike.
TEST_F(KxscopeMediaPicture, RefusalsSayWhichLimitAFilePassed)
{
	// A PNG whose 69 bytes claim 10954x10954 RGBA: IDAT of one zlib stream of a single row.
	const auto writeFile = [&](const char *name, const std::vector<std::uint8_t> &bytes) {
		std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	};
	writeFile("claims.png", HostileImages::pngClaimingHugeSize());
	writeFile("scans.jpg", HostileImages::progressiveJpeg(500));
	writeFile("tiny-scale.png", HostileImages::pngWithScaleRecord("1e-300"));
	struct Case {
		std::vector<std::string> arguments;
		std::string message;
	};
	const Case cases[] = {
		{ { "media", "info", path("claims.png") }, "cannot fill" },
		{ { "media", "convert", path("claims.png"), path("claims.bmp") }, "cannot fill" },
		{ { "media", "info", path("scans.jpg") }, "at most 100 are read" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.arguments[2]);
		ToolProcess tool(c.arguments);
		EXPECT_EQ(tool.wait(), 1);
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
	}

	ToolProcess info({ "media", "info", path("tiny-scale.png") });
	ASSERT_EQ(info.wait(), 0) << info.errors();
	ASSERT_GE(info.lines().size(), 4u);
	EXPECT_EQ(info.lines()[3], "  scale: no scale (pixel width 1e-300 µm is outside 0.001 to 100000 µm)");

	// Past what the GIF writer counts, refused before it runs, with the limit.
	const std::vector<std::uint8_t> bgra(std::size_t(4097) * 4096 * 4, 60);
	const auto large = Image::fromPixels(bgra, 4097, 4096, 4097 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	ASSERT_TRUE(ImageConverter().write(*large, std::nullopt, KXBase::URL::fileURL(path("large.bmp"))));
	ToolProcess gif({ "media", "convert", path("large.bmp"), path("large.gif") });
	EXPECT_EQ(gif.wait(), 1);
	EXPECT_NE(gif.errors().find("at most 16777216 pixels are written as GIF"), std::string::npos) << gif.errors();
	EXPECT_FALSE(fs::exists(path("large.gif")));
}
