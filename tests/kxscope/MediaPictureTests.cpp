#include "ToolProcess.h"

#include <KXMediaKit/ImageConverter.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
		EXPECT_GT(image->pixels()[0], 200); // still red, not blue
		EXPECT_LT(image->pixels()[2], 60);
	}
}

TEST_F(KxscopeMediaPicture, RefusesWhatItCannotConvertAndReplacesNothing)
{
	std::ofstream(path("taken.jpg")) << "precious";
	std::ofstream(path("notes.png")) << "no picture";
	struct Case {
		std::string source;
		std::string destination;
		const char *message;
	};
	const Case cases[] = {
		{ path("red.png"), path("taken.jpg"), "exists" },
		{ path("notes.png"), path("out.jpg"), "not a readable" },
		{ path("red.png"), path("missing/out.jpg"), "could not be written" },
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
}
