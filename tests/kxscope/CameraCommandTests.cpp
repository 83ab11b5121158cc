// kxscope camera end to end on the virtual camera: the binary's JSON lines and the files it
// writes.
#include "ToolProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using nlohmann::json;

namespace {

/// A directory of its own for the files of one test, removed afterwards.
struct ScratchDirectory {
	ScratchDirectory()
	{
		// mkdtemp overwrites the six X's in place with the name it made, so the pattern has to be
		// a writable array rather than a pointer to a literal.
		char pattern[] = "/tmp/kxscope-camera-XXXXXX";
		path = mkdtemp(pattern);
	}
	// A failed ASSERT returns from the test body, which still runs this destructor, so the
	// directory goes whether the test passes or not.
	~ScratchDirectory() { std::filesystem::remove_all(path); }
	std::filesystem::path path;
};

// Reads up to length bytes from the start of the file. A shorter file gives a shorter string and
// one that cannot be opened gives an empty string, because the result is cut to the count the
// stream really delivered; the zero padding never reaches a comparison.
std::string header(const std::filesystem::path &file, std::size_t length)
{
	std::ifstream stream(file, std::ios::binary);
	std::string text(length, '\0');
	stream.read(text.data(), std::streamsize(length));
	return text.substr(0, std::size_t(stream.gcount()));
}

} // namespace

TEST(KxscopeCamera, ListShowsTheVirtualCameraWithItsFormats)
{
	ToolProcess tool({ "camera", "list", "--virtual", "--json" });
	// The exit status is checked before the output, with the tool's stderr as the message, so a
	// tool that failed shows its reason instead of a puzzling mismatch in the events.
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// An event without the member counts as false, so any other camera in the list is passed over
	// and the position of the virtual one does not matter.
	auto virtualCamera = std::find_if(events.begin(), events.end(), [](const json &e) { return e.value("virtual", false); });
	ASSERT_NE(virtualCamera, events.end());
	EXPECT_EQ((*virtualCamera)["event"], "camera");
	// The camera's identity under "camera", as in every event that names a camera.
	EXPECT_FALSE((*virtualCamera)["camera"].get<std::string>().empty());
	// The identity goes by one name only; a second member with the same meaning would split the
	// readers.
	EXPECT_FALSE(virtualCamera->contains("uniqueID"));
	const auto &formats = (*virtualCamera)["formats"];
	// This has to stop the test: formats is a constant reference, and indexing a constant JSON
	// array past its end is undefined.
	ASSERT_GE(formats.size(), 3u);
	EXPECT_EQ((*virtualCamera)["activeFormat"], formats[0]);
	EXPECT_EQ(formats[0], (json{ { "width", 1280 }, { "height", 720 }, { "encoding", "BGRA" }, { "maxFrameRate", 30.0 } }));
}

TEST(KxscopeCamera, SnapshotWritesAFlippedPictureAsPPM)
{
	ScratchDirectory scratch;
	const auto plain = scratch.path / "plain.ppm", flipped = scratch.path / "flipped.ppm";
	// The two pictures come from two runs of the tool and so are different frames of the camera.
	// That is why the comparison further down allows some pixels to differ.
	ToolProcess first({ "camera", "snapshot", plain.string(), "--virtual", "--json" });
	ASSERT_EQ(first.wait(), 0) << first.errors();
	ToolProcess second({ "camera", "snapshot", flipped.string(), "--virtual", "--flip", "mirrored,upsideDown", "--json" });
	ASSERT_EQ(second.wait(), 0) << second.errors();
	// The snapshot's event is the last line, so lines printed before it would not disturb the
	// test.
	const auto event = parseLines(second.lines()).back();
	EXPECT_EQ(event["event"], "snapshot");
	EXPECT_EQ(event["path"], flipped.string());
	EXPECT_EQ(event["flip"], "mirrored,upsideDown");
	EXPECT_EQ(event["width"], 1280);
	// The virtual camera's settings at their defaults; it has no white balance.
	EXPECT_DOUBLE_EQ(event["exposureTime"].get<double>(), 0.0333);
	EXPECT_EQ(event["gain"], 0.0);
	EXPECT_TRUE(event["whiteBalanceTemperature"].is_null());

	// The head of a binary PPM: the format's mark, width and height, and the largest sample value.
	// With 255 as the largest value a sample takes one byte, so a pixel takes three.
	const std::string prefix = "P6\n1280 720\n255\n";
	EXPECT_EQ(header(plain, prefix.size()), prefix);
	// The head is 16 bytes and the pixels 1280 * 720 * 3 = 2764800, so the file has exactly
	// 2764816 bytes. A row padding or a trailing byte would fail here, before the pixels are
	// paired by index.
	ASSERT_EQ(std::filesystem::file_size(plain), prefix.size() + 1280u * 720 * 3);
	// The half turn: the flipped picture is the plain one read backwards, pixel by pixel. Samples
	// of both readings are compared, with room for a picture that changes in places.
	const std::string a = header(plain, prefix.size() + 1280u * 720 * 3).substr(prefix.size());
	// The same helper reads the whole file here, and the head is cut off, which leaves the pixels
	// row by row from the top left, three bytes for each.
	const std::string b = header(flipped, prefix.size() + 1280u * 720 * 3).substr(prefix.size());
	ASSERT_EQ(a.size(), b.size());
	const std::size_t count = a.size() / 3;
	// Gives the share of sampled pixels that differ between the two pictures. Mirroring and
	// turning upside down moves column 2 of row 1, index 1282, to column 1277 of row 718, index
	// 920317, which is count - 1 - 1282 with a count of 921600. Reading backwards therefore pairs
	// each pixel with its image under both flips.
	auto differingSamples = [&](bool backwards) {
		long differing = 0, samples = 0;
		// The step of 97 shares no factor with the width of 1280, so the samples wander over the
		// columns instead of staying in a few of them. They come to 9502 of the 921600 pixels.
		for (std::size_t pixel = 0; pixel < count; pixel += 97, ++samples) {
			const std::size_t other = backwards ? count - 1 - pixel : pixel;
			// The three bytes are compared as one pixel, so a difference in one channel counts the
			// same as a difference in all three, once.
			differing += a.compare(pixel * 3, 3, b, other * 3, 3) != 0;
		}
		return double(differing) / double(samples);
	};
	// Both bounds are needed. A picture of a single colour would pass the first whatever the tool
	// did with --flip; the second shows that the picture is uneven enough for the order of its
	// pixels to matter.
	EXPECT_LT(differingSamples(true), 0.1);
	EXPECT_GT(differingSamples(false), 0.5);
}

TEST(KxscopeCamera, RecordMovesTheMovieOutOfTheTemporaryDirectory)
{
	ScratchDirectory scratch;
	const auto movie = scratch.path / "movie.mov";
	allowFullAllocationStacks();
	ToolProcess tool({ "camera", "record", "1", movie.string(), "--virtual", "--flip", "mirrored", "--json" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// One event when the recording starts and one when the movie is at its destination. The count
	// is asserted because both are indexed below.
	ASSERT_EQ(events.size(), 2u);
	EXPECT_EQ(events[0]["event"], "recording");
	EXPECT_EQ(events[0]["flip"], "mirrored");
	EXPECT_EQ(events[0]["path"], movie.string());
	EXPECT_EQ(events[1]["event"], "recorded");
	EXPECT_EQ(events[1]["path"], movie.string());
	for (const auto &event : events)
		EXPECT_FALSE(event.contains("file")) << event;
	// Recorded beside the destination, and moved there.
	const std::filesystem::path recording = events[0]["recordingPath"].get<std::string>();
	// Source and destination share a directory and so a file system, which lets the move be a
	// plain rename.
	EXPECT_EQ(recording.parent_path(), scratch.path);
	// The file was moved and not copied: nothing is left under the name used while recording.
	EXPECT_FALSE(std::filesystem::exists(recording));
	// Asserted, because asking for the size of a missing file below would throw.
	ASSERT_TRUE(std::filesystem::exists(movie));
	// A QuickTime file: its first box is "ftyp".
	EXPECT_EQ(header(movie, 8).substr(4), "ftyp");
	// More than its boxes alone (about 2 KB): at least one coded picture, which is all that a
	// loaded machine may give a sanitized build in a second.
	EXPECT_GT(std::filesystem::file_size(movie), 4000u);
}

// Exit status 2 stands for words the tool cannot accept, 1 for a well-formed request that cannot
// be met, here a camera that is not there. "nan" and "inf" are in the table because both can be
// read as floating-point numbers: nan compares false with everything, so a check that refuses
// values at or below zero would let it pass, and inf lies above zero.
TEST(KxscopeCamera, RefusesBadUsageAndUnknownCameras)
{
	ScratchDirectory scratch;
	struct Case {
		std::vector<std::string> arguments;
		int status;
		// A piece of the expected stderr text, so the wording around it can change without
		// touching the table.
		const char *message;
	} cases[] = {
		{ { "camera", "snapshot", (scratch.path / "x.txt").string(), "--virtual" }, 2, "names no picture type" },
		{ { "camera", "snapshot", (scratch.path / "x.ppm").string(), "--virtual", "--flip", "sideways" }, 2, "sideways" },
		{ { "camera", "snapshot", (scratch.path / "x.ppm").string(), "--camera", "no-such-camera" }, 1, "no-such-camera" },
		{ { "camera", "record", "0", (scratch.path / "x.mov").string(), "--virtual" }, 2, "must be a positive number of seconds" },
		{ { "camera", "record", "-1", (scratch.path / "x.mov").string(), "--virtual" }, 2, "must be a positive number of seconds" },
		{ { "camera", "record", "nan", (scratch.path / "x.mov").string(), "--virtual" }, 2, "must be a positive number of seconds" },
		{ { "camera", "record", "inf", (scratch.path / "x.mov").string(), "--virtual" }, 2, "must be a positive number of seconds" },
		// Recordings are QuickTime movies: no other container is written under its name.
		{ { "camera", "record", "1", (scratch.path / "x.webm").string(), "--virtual" }, 2, "name the file .mov" },
		{ { "camera", "record", "1", (scratch.path / "x.mp4").string(), "--virtual" }, 2, "name the file .mov" },
		{ { "camera", "snapshot", (scratch.path / "x.png").string(), "--virtual", "--pixel-size", "0" },
		  2,
		  "must be a positive number of micrometres" },
		{ { "camera", "snapshot", (scratch.path / "x.png").string(), "--virtual", "--pixel-size", "-2" },
		  2,
		  "must be a positive number of micrometres" },
		{ { "camera", "watch", "--virtual", "--seconds", "-1" }, 2, "must be a positive number of seconds" },
		{ { "camera", "watch", "--virtual", "--seconds", "0" }, 2, "must be a positive number of seconds" },
		{ { "camera", "snapshot", (scratch.path / "x.ppm").string(), "--virtual", "--camera", "x" }, 2, "" },
	};
	// The checks inside are EXPECTs, so one failing case does not hide the ones after it.
	for (const Case &c : cases) {
		ToolProcess tool(c.arguments);
		// The third word is shown to tell the cases apart: the path, the seconds or an option.
		// Every row has at least three words, which a new row must keep to.
		EXPECT_EQ(tool.wait(), c.status) << c.arguments[2] << " " << tool.errors();
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
		// The largest double prints as about 1.79769e+308. A message that offered it as the upper
		// bound of a range would tell the user nothing about what to type.
		EXPECT_EQ(tool.errors().find("e+308"), std::string::npos) << "no range of a double: " << tool.errors();
	}
	EXPECT_FALSE(std::filesystem::exists(scratch.path / "x.ppm"));
	EXPECT_FALSE(std::filesystem::exists(scratch.path / "x.mov"));
	// Covers the other file names of the table as well as the two checked by name above, and any
	// temporary file beside them.
	EXPECT_TRUE(std::filesystem::is_empty(scratch.path)) << "no movie or picture was made";
}

TEST(KxscopeCamera, AKilledRecordingLeavesItsMovieBesideTheDestination)
{
	ScratchDirectory scratch;
	const auto movie = scratch.path / "killed.mov";
	// Sixty seconds is far more than the test needs, so the kill falls in the middle of the
	// recording.
	ToolProcess tool({ "camera", "record", "60", movie.string(), "--virtual", "--json" });
	const auto recording = tool.readUntilEvent("recording", 30);
	ASSERT_TRUE(recording) << tool.errors();
	// The name used while recording is the tool's choice, so it is read from the event rather than
	// put together here.
	const std::filesystem::path file = (*recording)["recordingPath"].get<std::string>();
	EXPECT_EQ(file.parent_path(), scratch.path);
	// A frame or more in the file: its size grows past the first boxes.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	// Existence is tested first because file_size throws for a missing file. The loop ends at 4000
	// bytes, the same mark the finished movie has to pass in the test above, or after 30 s;
	// running out of time is not itself a failure, and the checks below decide.
	while (std::chrono::steady_clock::now() < deadline &&
	       (!std::filesystem::exists(file) || std::filesystem::file_size(file) < 4000))
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	// SIGKILL cannot be caught, so the tool has no chance to finish the file or move it.
	tool.signal(SIGKILL);
	// The process has to be gone before the files are looked at. Its status is not checked, since
	// it only reflects the kill.
	tool.wait();
	EXPECT_FALSE(std::filesystem::exists(movie));
	ASSERT_TRUE(std::filesystem::exists(file)) << "the movie is where the tool said";
	// A box starts with four bytes of length followed by four of type, so the type is found at
	// offset 4.
	EXPECT_EQ(header(file, 8).substr(4), "ftyp");
	// The next camera of any program leaves it there: it is not in the temporary directory.
	ToolProcess list({ "camera", "list", "--virtual" });
	EXPECT_EQ(list.wait(), 0);
	EXPECT_TRUE(std::filesystem::exists(file));
}

// A file is never replaced, and a destination that cannot be written is refused before the
// camera opens: no picture or movie is taken only to be thrown away.
TEST(KxscopeCamera, NeverReplacesAFileAndChecksTheFolderFirst)
{
	ScratchDirectory scratch;
	const auto taken = scratch.path / "taken";
	std::filesystem::create_directory(taken);
	// The contents are known, so the end of the test can tell an untouched file from one that was
	// emptied or rewritten.
	for (const char *name : { "a.ppm", "b.png", "c.mov" })
		std::ofstream(taken / name) << "precious";
	const auto locked = scratch.path / "locked";
	std::filesystem::create_directory(locked);
	// The owner may list and enter the folder but not create anything in it.
	std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
	// Permission bits do not hold root back, so the case of the locked folder would not be refused
	// when the tests run as root and is left out there.
	const bool rootWritesAnyway = ::geteuid() == 0;
	struct Case {
		std::vector<std::string> arguments;
		// An owned string, because the messages are joined from the scratch path at run time and a
		// pointer into such a temporary would dangle.
		std::string message;
	};
	std::vector<Case> cases{
		{ { "camera", "snapshot", (taken / "a.ppm").string() }, (taken / "a.ppm").string() + ": exists" },
		{ { "camera", "snapshot", (taken / "b.png").string() }, (taken / "b.png").string() + ": exists" },
		{ { "camera", "record", "1", (taken / "c.mov").string() }, (taken / "c.mov").string() + ": exists" },
		{ { "camera", "snapshot", (scratch.path / "gone" / "x.ppm").string() },
		  "the folder " + (scratch.path / "gone").string() + " does not exist" },
		{ { "camera", "record", "1", (taken / "a.ppm" / "x.mov").string() }, (taken / "a.ppm").string() + " is not a folder" },
	};
	if (!rootWritesAnyway)
		cases.push_back({ { "camera", "record", "1", (locked / "x.mov").string() },
				  "Permission denied in " + locked.string() });
	// Taken by reference that can be changed, since --json is appended to the words below.
	for (auto &c : cases) {
		SCOPED_TRACE(c.arguments[2]);
		// No camera is named: a check after opening one would fail on "no camera found" instead.
		c.arguments.push_back("--json");
		ToolProcess tool(c.arguments);
		// The words are well formed and the place is at fault, hence 1 and not the 2 of bad usage.
		EXPECT_EQ(tool.wait(), 1) << tool.errors();
		EXPECT_NE(tool.errors().find(c.message), std::string::npos) << tool.errors();
		// A "recording" event would be a second line, so this also shows that no recording was
		// announced. It is asserted because the first line is indexed next.
		ASSERT_EQ(tool.lines().size(), 1u) << "only the error event";
		EXPECT_EQ(parseLines(tool.lines())[0]["event"], "error");
	}
	for (const char *name : { "a.ppm", "b.png", "c.mov" }) {
		std::ifstream in(taken / name);
		// The iterators read to the end of the file, so added text would be noticed as well as
		// lost text.
		EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious") << name;
	}
	EXPECT_TRUE(std::filesystem::is_empty(locked));
	// Deleting what a folder contains takes write permission on it, so the permission is given
	// back before the scratch directory is cleared.
	std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(KxscopeCamera, WatchCountsTheFramesOfEverySecond)
{
	allowFullAllocationStacks();
	ToolProcess tool({ "camera", "watch", "--virtual", "--seconds", "2", "--json" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// Two seconds of watching give one event for each second and no other line.
	ASSERT_EQ(events.size(), 2u);
	for (const auto &event : events) {
		EXPECT_EQ(event["event"], "frames");
		// 30 frames per second, give or take the edges of a second on a loaded machine.
		EXPECT_GT(event["count"].get<int>(), 10);
	}
}

TEST(KxscopeCamera, ControlsListsTheVirtualCamerasControlsAndSetsThemLive)
{
	ToolProcess tool({ "camera", "controls", "--virtual", "--set", "gain=30", "--set", "exposure_time_absolute=1000",
			   "--json" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto events = parseLines(tool.lines());
	// events[0] answers the first --set, and the controls themselves are listed from events[2] on.
	ASSERT_EQ(events.size(), 4u);
	// Out of range: moved to the bound, and said so.
	EXPECT_EQ(events[0], (json{ { "event", "controlSet" }, { "camera", events[0]["camera"] }, { "name", "gain" }, { "value", 24.0 }, { "profile", nullptr } }));
	EXPECT_EQ(events[2]["event"], "control");
	EXPECT_EQ(events[2]["name"], "exposure_time_absolute");
	// In units of 100 µs, 1000 is 0.1 s. The default of 333 is 0.0333 s, the exposure time that a
	// plain snapshot of this camera reports.
	EXPECT_EQ(events[2]["value"], 1000.0);
	EXPECT_EQ(events[2]["default"], 333.0);
	EXPECT_EQ(events[2]["unit"], "100 µs");
	EXPECT_EQ(events[3]["name"], "gain");
	// The list is read after the settings were made: it shows the 24 that the gain was moved to,
	// not the 30 that was asked for.
	EXPECT_EQ(events[3]["value"], 24.0);
}

TEST(KxscopeCamera, BadControlWordsAndFormatsAreRefusedWithTheReason)
{
	struct Case {
		std::vector<std::string> arguments;
		int status;
		std::string message;
	};
	// Words that cannot be read end with 2; a control, size or rate that reads well but that the
	// camera does not have ends with 1. 1920x1081 is one line more than a format the camera
	// offers, so a nearby format is not put in its place.
	for (const auto &[arguments, status, message] :
	     { Case{ { "camera", "controls", "--virtual", "--set", "gain" }, 2, "is not NAME=VALUE" },
	       Case{ { "camera", "controls", "--virtual", "--set", "gain=nan" }, 2, "is not a number" },
	       Case{ { "camera", "controls", "--virtual", "--set", "gain=1", "--set", "ga in=2" }, 2, "is not a control's name" },
	       Case{ { "camera", "controls", "--virtual", "--set", "zoom_absolute=2" }, 1, "unknownControl" },
	       Case{ { "camera", "watch", "--virtual", "--seconds", "1", "--format", "1920x" }, 2, "is not WIDTHxHEIGHT" },
	       Case{ { "camera", "watch", "--virtual", "--seconds", "1", "--format", "1920x1081" }, 1, "has no format 1920x1081; it has 1280x720 BGRA 30 fps" },
	       Case{ { "camera", "watch", "--virtual", "--seconds", "1", "--frame-rate", "15" }, 1, "does not run at 15 fps" } }) {
		ToolProcess tool(arguments);
		// The faulty word is the last one in each row, which makes it the best label for a
		// failure.
		EXPECT_EQ(tool.wait(), status) << arguments.back() << ": " << tool.errors();
		EXPECT_NE(tool.errors().find(message), std::string::npos) << tool.errors();
	}
}

TEST(KxscopeCamera, SnapshotInTheFormatAskedFor)
{
	ScratchDirectory scratch;
	const auto file = scratch.path / "large.ppm";
	// The size asked for is not the 1280x720 the camera starts with, so a tool that ignored
	// --format would fail the checks below. The encoding follows the size after a colon.
	ToolProcess tool({ "camera", "snapshot", file.string(), "--virtual", "--format", "1920x1080:BGRA", "--frame-rate",
			   "30", "--json" });
	ASSERT_EQ(tool.wait(), 0) << tool.errors();
	const auto event = parseLines(tool.lines()).back();
	EXPECT_EQ(event["width"], 1920);
	EXPECT_EQ(event["height"], 1080);
}
