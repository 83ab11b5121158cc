// The camera subcommands' readers and file helpers, without a camera.
#include "CameraCommand.h"
#include "Failure.h"

#include <KXMediaKit/Image.h>
#include <KXVocabulary/RecordingDelivery.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace kxscope;
using KXCameraKit::FlipOptions;

// Checks the camera commands' helpers directly, with no child process: reading and printing flip
// names, writing snapshots, and moving a finished recording. The file tests work in a fresh
// temporary directory and read the results back, byte for byte for the PPM and through the image
// library for the PNG. Refused input is expected as a Failure from the snapshot and flip helpers,
// but as a returned error from the move.
TEST(KxscopeCameraWords, FlipNamesReadBackAsTheyArePrinted)
{
	// The raw value is a set of bits, mirrored 1 and upsideDown 2, so both orders of the pair give
	// 3.
	struct Case {
		const char *text;
		FlipOptions::RawValue raw;
	} cases[] = { { "normal", 0 }, { "mirrored", 1 }, { "upsideDown", 2 }, { "mirrored,upsideDown", 3 }, { "upsideDown,mirrored", 3 } };
	for (const Case &c : cases) {
		EXPECT_EQ(parseFlip(c.text), FlipOptions(c.raw)) << c.text;
		// Compares values and not text, since a pair given in the other order may be printed
		// differently.
		EXPECT_EQ(parseFlip(flipName(FlipOptions(c.raw))), FlipOptions(c.raw)) << c.text;
	}
	// Covers empty text, wrong case, stray commas, a repeated name, normal combined with another,
	// and a bare number.
	for (const char *bad : { "", "Mirrored", "mirrored,", ",mirrored", "mirrored,mirrored", "normal,mirrored", "3" }) {
		try {
			parseFlip(bad);
			ADD_FAILURE() << "accepted: " << bad;
		} catch (const Failure &failure) {
			EXPECT_EQ(failure.status(), exitUsage) << bad;
		}
	}
}

TEST(KxscopeCameraWords, SnapshotIsWrittenAsBinaryPPMInRGBOrder)
{
	// A writable array, because mkdtemp replaces the X characters in place.
	char pattern[] = "/tmp/kxscope-ppm-XXXXXX";
	const std::filesystem::path directory = mkdtemp(pattern);
	// Two pixels a row, with padding: blue-green-red-alpha in memory.
	std::vector<std::uint8_t> bytes{ 1, 2, 3, 255, 4, 5, 6, 255, 0xEE, 0xEE, 7, 8, 9, 255, 10, 11, 12, 255, 0xEE, 0xEE };
	// Each row is 10 bytes: two pixels of 4 and 2 of padding. The 0xEE bytes must not turn up in
	// any output.
	auto picture = KXCameraKit::PixelBuffer::make(2, 2, 10, bytes);
	ASSERT_TRUE(picture);
	const auto file = directory / "p.ppm";
	checkSnapshotFileType(file);
	writeSnapshot(file, *picture);
	std::ifstream stream(file, std::ios::binary);
	std::stringstream content;
	content << stream.rdbuf();
	// The first pixel, 1 2 3 in memory, comes out as 3 2 1, with alpha dropped. None of the
	// expected bytes is zero, which would cut the literal short.
	EXPECT_EQ(content.str(), std::string("P6\n2 2\n255\n") + "\x03\x02\x01\x06\x05\x04\x09\x08\x07\x0C\x0B\x0A");
	EXPECT_THROW(checkSnapshotFileType(directory / "p.txt"), Failure);
	EXPECT_THROW(checkSnapshotFileType(directory / "p"), Failure);

	// The picture types go through the image converter: the same pixels, padding left out.
	checkSnapshotFileType(directory / "p.PNG");
	writeSnapshot(directory / "p.png", *picture);
	const auto png = KXMediaKit::Image::load(KXBase::URL::fileURL(directory / "p.png"));
	ASSERT_TRUE(png);
	EXPECT_EQ(std::vector(png->pixels().begin(), png->pixels().end()),
		  (std::vector<std::uint8_t>{ 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10 }));
	EXPECT_THROW(writeSnapshot(directory / "missing" / "p.png", *picture), Failure);
	EXPECT_THROW(writeSnapshot(directory / "missing" / "p.ppm", *picture), Failure);
	std::filesystem::remove_all(directory);
}

TEST(KxscopeCameraWords, MoveFileRenamesOrCopiesAcrossFileSystems)
{
	char pattern[] = "/tmp/kxscope-move-XXXXXX";
	const std::filesystem::path directory = mkdtemp(pattern);
	const auto source = directory / "a.mov";
	// The unnamed stream closes at the end of the statement, so the text is in the file before it
	// is moved.
	std::ofstream(source) << "movie";
	// The result is an error, so false means the move succeeded.
	EXPECT_FALSE(KXVocabulary::moveWithoutReplacing(source, directory / "b.mov"));
	EXPECT_FALSE(std::filesystem::exists(source));
	EXPECT_TRUE(std::filesystem::exists(directory / "b.mov"));
	// /dev/shm is a file system of its own where it exists.
	if (std::filesystem::is_directory("/dev/shm")) {
		const auto across = std::filesystem::path("/dev/shm") / ("kxscope-move-" + std::to_string(getpid()));
		// A plain rename cannot cross file systems, so the content has to be copied and the source
		// removed; both are checked below.
		EXPECT_FALSE(KXVocabulary::moveWithoutReplacing(directory / "b.mov", across));
		std::ifstream moved(across);
		std::string text;
		moved >> text;
		EXPECT_EQ(text, "movie");
		EXPECT_FALSE(std::filesystem::exists(directory / "b.mov"));
		std::filesystem::remove(across);
	}
	EXPECT_TRUE(KXVocabulary::moveWithoutReplacing(directory / "gone.mov", directory / "c.mov")) << "a missing source is an error";
	std::filesystem::remove_all(directory);
}
