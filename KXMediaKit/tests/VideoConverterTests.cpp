/*
 * Runs VideoConverter on short real movies and checks the results, the errors and the files left
 * on disk. The suite fixture has ffmpeg make the source movies once, and each test gets its own
 * empty output directory. A test passes recordInto() as the completion, then either reads the
 * Outcome at once, for copies and early refusals, or calls finish() to run the main loop until an
 * export completes. Outputs are judged by probe(), which counts packets per stream, and by
 * names(), which shows leftover files.
 */
#include "ScratchDirectory.h"

#include <KXMediaKit/VideoConverter.h>

#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using KXBase::RunLoop;
using KXBase::URL;
using KXMediaKit::VideoConverter;
using KXMediaKit::VideoConverterError;
namespace fs = std::filesystem;

namespace {

// The defaulted equality covers type, codec and packet count, so comparing two vectors of these
// also checks the number and order of streams, and a single lost packet makes them differ.
struct StreamInfo {
	AVMediaType type;
	AVCodecID codec;
	int packets;
	bool operator==(const StreamInfo &) const = default;
};

struct MovieInfo {
	std::vector<StreamInfo> streams;
	double duration = 0;
};

// Reads every packet of a movie back with libavformat, as a player would see the file.
std::optional<MovieInfo> probe(const fs::path &path)
{
	AVFormatContext *context = nullptr;
	// Only a file that cannot be opened gives nullopt. If the stream information cannot be read,
	// the caller gets a MovieInfo with no streams and a duration of 0.
	if (avformat_open_input(&context, ("file:" + path.string()).c_str(), nullptr, nullptr) < 0)
		return std::nullopt;
	MovieInfo info;
	if (avformat_find_stream_info(context, nullptr) >= 0) {
		for (unsigned i = 0; i < context->nb_streams; ++i)
			info.streams.push_back({ context->streams[i]->codecpar->codec_type,
						 context->streams[i]->codecpar->codec_id, 0 });
		AVPacket *packet = av_packet_alloc();
		while (av_read_frame(context, packet) >= 0) {
			// Entries were added in the order of the context's streams, so a packet's stream_index
			// is also the index into info.streams.
			++info.streams[std::size_t(packet->stream_index)].packets;
			// av_read_frame hands over a reference to the packet's data each time; without this
			// release every packet read would leak its buffer.
			av_packet_unref(packet);
		}
		av_packet_free(&packet);
		// libavformat gives the duration in units of 1/AV_TIME_BASE second, so 2000000 becomes 2.0
		// seconds.
		info.duration = double(context->duration) / AV_TIME_BASE;
	}
	avformat_close_input(&context);
	return info;
}

// The streams a re-wrapped copy keeps: picture and sound, no time codes or data.
std::vector<StreamInfo> playableStreams(const MovieInfo &info)
{
	std::vector<StreamInfo> kept;
	for (const StreamInfo &stream : info.streams) {
		if (stream.type == AVMEDIA_TYPE_VIDEO || stream.type == AVMEDIA_TYPE_AUDIO)
			kept.push_back(stream);
	}
	return kept;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, the same
// as an empty file.
std::string contents(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
	// Starting as a failure means that a completion that never ran cannot be mistaken for a
	// success.
	VideoConverter::Result result = KXBase::Failure(VideoConverterError::unknown);
	bool called = false;
	int calls = 0;
};

// The completion keeps a reference to the outcome, so the outcome has to stay alive until the
// completion has run, even when the converter itself is gone before that.
VideoConverter::Completion recordInto(Outcome &outcome)
{
	return [&outcome](VideoConverter::Result result) {
		outcome.result = std::move(result);
		outcome.called = true;
		++outcome.calls;
	};
}

// Shares the source movies among all tests and gives each test a fresh output directory. Tests
// read from movies and write to directory, so a listing of directory shows just what the test and
// the converter put there.
class VideoConverterTest : public ::testing::Test
{
protected:
	// The movies are made once for the suite: H.264 and AAC, as the camera records them, in a
	// QuickTime file with a time-code track and in an MPEG-4 file; VP8 and Opus for WebM.
	static void SetUpTestSuite()
	{
		std::string pattern = (fs::temp_directory_path() / "kx-movies-XXXXXX").string();
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		movies = pattern;
		// Both lavfi sources are endless, so -t 2 is what ends the encoding; 30 frames a second
		// then make about 60 pictures. A key frame comes at least every 15 frames, and up to two
		// B-frames in a row make the decoding order differ from the display order, which a re-wrap
		// has to preserve.
		const std::string inputs = "-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
					   "-t 2 -c:v libx264 -preset ultrafast -g 15 -bf 2 -pix_fmt yuv420p -c:a aac -b:a 64k ";
		makeMovie(inputs + "-timecode 01:00:00:00", movies / "clip.mov");
		makeMovie(inputs, movies / "clip.mp4");
		makeMovie("-f lavfi -i testsrc2=size=160x120:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
			  "-c:v libvpx -deadline realtime -cpu-used 8 -c:a libopus -b:a 32k",
			  movies / "clip.webm");
		// With -c copy the packets are taken over without encoding, so this file carries the same
		// VP8 and Opus streams as clip.webm and can be compared against that file's packet counts.
		makeMovie("-i '" + (movies / "clip.webm").string() + "' -c copy", movies / "vp8.mkv");
	}
	static void TearDownTestSuite() { fs::remove_all(movies); }

	// The arguments go through a shell, which is why the path is quoted. The assertion needs a
	// function returning void, and its failure leaves only makeMovie(): the caller goes on to its
	// next statement.
	static void makeMovie(const std::string &arguments, const fs::path &path)
	{
		const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error " + arguments + " -y '" +
					    path.string() + "'";
		ASSERT_EQ(std::system(command.c_str()), 0) << command;
	}

	void SetUp() override
	{
		std::string pattern = (fs::temp_directory_path() / "kx-convert-XXXXXX").string();
		ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
		directory = pattern;
	}
	void TearDown() override { fs::remove_all(directory); }

	// Every name in the output directory, hidden ones included, so leftovers show.
	std::set<std::string> names() const
	{
		std::set<std::string> result;
		for (const auto &entry : fs::directory_iterator(directory))
			result.insert(entry.path().filename().string());
		return result;
	}
	URL output(const std::string &name) const { return URL::fileURL(directory / name); }
	static URL movie(const std::string &name) { return URL::fileURL(movies / name); }

	// An export delivers its completion on the main queue, so the test has to run the loop for it
	// to arrive. The result tells whether it came within the limit, and the tests assert on it
	// before reading the outcome.
	static bool finish(Outcome &outcome)
	{
		return RunLoop::runUntil([&] { return outcome.called; }, 30);
	}

	static fs::path movies;
	fs::path directory;
};

// A static data member that is not inline needs this one definition outside the class;
// SetUpTestSuite() fills it in before the first test of the suite runs.
fs::path VideoConverterTest::movies;

} // namespace

TEST(VideoConverterError, CodesAreTheCaseIndex)
{
	// The order of this array is the expected numbering: inputFileNotFound is 0, busy is 3 and
	// unknown is 6. Reordering the cases or inserting one in the middle changes the codes and
	// fails here.
	const VideoConverterError cases[] = { VideoConverterError::inputFileNotFound, VideoConverterError::invalidInputFormat,
					      VideoConverterError::invalidOutputFormat, VideoConverterError::busy,
					      VideoConverterError::cancelled, VideoConverterError::failed,
					      VideoConverterError::unknown };
	for (int index = 0; index < 7; ++index) {
		EXPECT_EQ(KXMediaKit::errorCode(cases[index]), index);
		EXPECT_FALSE(KXMediaKit::describe(cases[index]).empty());
	}
}

TEST_F(VideoConverterTest, ChecksFailBeforeTheCallReturns)
{
	// These are intact movies under other names, so their refusal has to come from the extension
	// and not from the content.
	fs::copy_file(movies / "clip.mov", directory / "movie.png");
	fs::copy_file(movies / "clip.mov", directory / "movie");
	fs::create_directory(directory / "folder.mov");
	ASSERT_EQ(::mkfifo((directory / "pipe.mov").c_str(), 0600), 0);
	struct Case {
		const char *what;
		URL source;
		URL destination;
		VideoConverterError error;
	};
	// The destination's type decides which error a bad source gives. The fifo pipe.mov going to
	// out.mp4 needs a re-wrap and ends as failed, while the same fifo going to out.qt is QuickTime
	// to QuickTime, thus a copy, and ends as unknown.
	const Case cases[] = {
		{ "missing source", output("none.mov"), output("out.mp4"), VideoConverterError::inputFileNotFound },
		{ "movie named as an image", output("movie.png"), output("out.mp4"), VideoConverterError::invalidInputFormat },
		{ "no source extension", output("movie"), output("out.mp4"), VideoConverterError::invalidInputFormat },
		{ "text destination", movie("clip.mov"), output("out.txt"), VideoConverterError::invalidOutputFormat },
		{ "image destination", movie("clip.mov"), output("out.jpeg"), VideoConverterError::invalidOutputFormat },
		{ "no destination extension", movie("clip.mov"), output("out"), VideoConverterError::invalidOutputFormat },
		{ "H.264 into WebM", movie("clip.mp4"), output("out.webm"), VideoConverterError::failed },
		{ "missing destination directory", movie("clip.mov"), output("gone/out.mp4"), VideoConverterError::failed },
		{ "copy into a missing directory", movie("clip.mov"), output("gone/out.mov"), VideoConverterError::unknown },
		{ "a directory as the source", output("folder.mov"), output("out.mp4"), VideoConverterError::failed },
		{ "a directory copied", output("folder.mov"), output("out.qt"), VideoConverterError::unknown },
		// Nobody writes to the fifo: reading it would block for ever.
		{ "a fifo as the source", output("pipe.mov"), output("out.mp4"), VideoConverterError::failed },
		{ "a fifo copied", output("pipe.mov"), output("out.qt"), VideoConverterError::unknown },
	};
	// One converter serves all the cases, so a refusal that left it occupied would turn the next
	// case's error into busy.
	VideoConverter converter;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome outcome;
		converter.convert(c.source, c.destination, recordInto(outcome));
		ASSERT_TRUE(outcome.called) << "early failures complete on the caller's thread";
		ASSERT_FALSE(outcome.result);
		EXPECT_EQ(outcome.result.error(), c.error);
		EXPECT_FALSE(converter.progress()) << "a refused export leaves the converter idle";
	}
	// Just the four inputs made above may remain: neither an output nor a temporary file from any
	// refused conversion.
	EXPECT_EQ(names(), (std::set<std::string>{ "movie.png", "movie", "folder.mov", "pipe.mov" }));
}

// The companion keeps what the failing component said; the case is the one convert() gives.
TEST_F(VideoConverterTest, AFailureKeepsItsCause)
{
	ASSERT_EQ(::mkfifo((directory / "pipe.mov").c_str(), 0600), 0);
	struct Case {
		const char *what;
		URL source;
		URL destination;
		VideoConverterError error;
		std::string reason;
	};
	// The reasons are fragments of the expected text. Those that name a path are built from the
	// test's own directory, since it has a different name on every run.
	const Case cases[] = {
		{ "missing source", output("none.mov"), output("out.mp4"), VideoConverterError::inputFileNotFound,
		  output("none.mov").path().string() + ": No such file or directory" },
		{ "H.264 into WebM", movie("clip.mp4"), output("out.webm"), VideoConverterError::failed, "webm cannot hold h264" },
		{ "missing destination directory", movie("clip.mov"), output("gone/out.mp4"), VideoConverterError::failed,
		  "cannot create a file in " + (directory / "gone").string() + ": No such file or directory" },
		{ "copy into a missing directory", movie("clip.mov"), output("gone/out.mov"), VideoConverterError::unknown,
		  "No such file or directory" },
		{ "a fifo as the source", output("pipe.mov"), output("out.mp4"), VideoConverterError::failed, "is not a regular file" },
		{ "no movie type", movie("clip.mov"), output("out.txt"), VideoConverterError::invalidOutputFormat,
		  "the destination's extension does not name a movie type" },
	};
	VideoConverter converter;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Stays empty until the completion runs, which keeps a completion that was not called
		// apart from one that reported a failure.
		std::optional<VideoConverter::ResultWithReason> result;
		converter.convertWithReason(c.source, c.destination, VideoConverter::NameConflict::fail,
					    [&result](VideoConverter::ResultWithReason r) { result = std::move(r); });
		// The first assertion asks whether the completion ran before the call returned, the second
		// whether the result it brought is a failure; only then may error() be read.
		ASSERT_TRUE(result);
		ASSERT_FALSE(*result);
		EXPECT_EQ(result->error().error, c.error);
		// Searches for the reason inside the description, so the text around it may change without
		// breaking the test. The full description is printed on a mismatch.
		EXPECT_NE(result->error().description().find(c.reason), std::string::npos) << result->error().description();
	}
	EXPECT_EQ(names(), (std::set<std::string>{ "pipe.mov" }));
}

// A playlist or concat list is text that names other files; under a movie's name it must not
// turn into the movie it names, wherever that lies.
TEST_F(VideoConverterTest, PlaylistsUnderAMoviesNameAreNoMovies)
{
	// The files the lists name do exist and hold real movies. A converter that followed a list
	// would therefore succeed, and the failure expected below cannot be blamed on a missing
	// target.
	fs::copy_file(movies / "clip.mp4", directory / "private.mp4");
	makeMovie("-i '" + (movies / "clip.mp4").string() + "' -c copy -f mpegts", directory / "private.ts");
	struct Case {
		const char *what;
		const char *name;
		std::string text;
		const char *destination;
	};
	// Each destination is of another type than its source, such as holiday.mov to holiday.mkv.
	// With equal types the conversion would be a byte copy, which does not show whether the text
	// is opened as a movie.
	const Case cases[] = {
		{ "concat list as QuickTime", "holiday.mov", "ffconcat version 1.0\nfile 'private.mp4'\n", "holiday.mkv" },
		{ "concat list by absolute path", "trip.mkv",
		  "ffconcat version 1.0\nfile '" + (directory / "private.mp4").string() + "'\n", "trip.mp4" },
		{ "HLS playlist as MPEG-4", "party.mp4",
		  "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.0,\nprivate.ts\n#EXT-X-ENDLIST\n",
		  "party.avi" },
		{ "HLS playlist as AVI", "garden.avi",
		  "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:2.0,\nprivate.ts\n#EXT-X-ENDLIST\n", "garden.mov" },
	};
	VideoConverter converter;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::ofstream(directory / c.name) << c.text;
		Outcome outcome;
		converter.convert(output(c.name), output(c.destination), recordInto(outcome));
		// The refusal may come during the call or later from the main queue; the loop is run only
		// when the completion is still outstanding.
		ASSERT_TRUE(outcome.called ? true : finish(outcome));
		ASSERT_FALSE(outcome.result) << "converted into the movie the list names";
		EXPECT_EQ(outcome.result.error(), VideoConverterError::failed);
		EXPECT_FALSE(fs::exists(directory / c.destination));
	}
	EXPECT_EQ(names(), (std::set<std::string>{ "private.mp4", "private.ts", "holiday.mov", "trip.mkv", "party.mp4",
						   "garden.avi" }));
}

// FAT has no unnamed files: the output has a hidden name there, which the faststart pass
// reopens, and which is gone once the export ends either way.
TEST_F(VideoConverterTest, ExportsToAFileSystemWithoutUnnamedFiles)
{
	FatMount fat;
	if (!fat.mounted())
		GTEST_SKIP() << "no FAT through FUSE here (fusefat, mkfs.fat and /dev/fuse are needed)";
	VideoConverter converter;
	for (const char *name : { "out.mp4", "out.mkv" }) {
		SCOPED_TRACE(name);
		Outcome outcome;
		converter.convert(movie("clip.mov"), URL::fileURL(fat.path() / name), recordInto(outcome));
		ASSERT_TRUE(finish(outcome));
		ASSERT_TRUE(outcome.result) << KXMediaKit::describe(outcome.result.error());
		const auto converted = probe(outcome.result->path());
		ASSERT_TRUE(converted);
		// The source's time-code track is filtered out of the expected value, because the copy is
		// meant to carry picture and sound only.
		EXPECT_EQ(converted->streams, playableStreams(*probe(movies / "clip.mov")));
	}
	Outcome cancelled;
	converter.convert(movie("clip.mov"), URL::fileURL(fat.path() / "cancelled.m4v"), recordInto(cancelled));
	// Cancels before the main loop has run, so the completion is still to come. The listing below
	// includes hidden names, and neither cancelled.m4v nor a temporary file may be in it.
	converter.cancel();
	ASSERT_TRUE(finish(cancelled));
	std::set<std::string> names;
	for (const auto &entry : fs::directory_iterator(fat.path()))
		names.insert(entry.path().filename().string());
	EXPECT_EQ(names, (std::set<std::string>{ "out.mp4", "out.mkv" }));
}

// The names mov, qt and upper-case MOV all stand for the same type as the source, so each case has
// to take the copying path. That path is done when convert() returns, which is why no loop is run
// here.
TEST_F(VideoConverterTest, TheSameTypeIsAByteCopyThatNeverOccupiesTheConverter)
{
	VideoConverter converter;
	for (const char *name : { "copy.mov", "alias.qt", "upper.MOV" }) {
		SCOPED_TRACE(name);
		Outcome outcome;
		converter.convert(movie("clip.mov"), output(name), recordInto(outcome));
		ASSERT_TRUE(outcome.called) << "a copy completes before the call returns";
		ASSERT_TRUE(outcome.result);
		EXPECT_EQ(*outcome.result, output(name));
		// Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole movies, as
		// EXPECT_EQ would.
		EXPECT_TRUE(contents(outcome.result->path()) == contents(movies / "clip.mov"));
		EXPECT_FALSE(converter.progress());
	}
}

TEST_F(VideoConverterTest, ReWrapsEveryPacketIntoTheOtherContainer)
{
	const auto mov = probe(movies / "clip.mov");
	const auto mp4 = probe(movies / "clip.mp4");
	const auto webm = probe(movies / "clip.webm");
	ASSERT_TRUE(mov && mp4 && webm);
	// Picture, sound and time code make three streams; playableStreams() then leaves two. Without
	// the third, the cases from clip.mov would not show that the extra track is dropped.
	ASSERT_EQ(mov->streams.size(), 3u) << "the fixture should carry a time-code track";
	struct Case {
		const char *source;
		const char *destination;
		// Refers to one of the movies probed above, which therefore have to outlive the table. For
		// clip.mkv it is the MPEG-4 movie, because that file is itself a re-wrap of clip.mp4.
		const MovieInfo &original;
		double durationTolerance;
	};
	// Durations differ by what the containers can say (ffmpeg -c copy gives the same): Matroska
	// counts in milliseconds and keeps the sound's priming samples as a delay, AVI cannot mark
	// priming at all, so its sound lasts a few AAC frames longer. Packets must match exactly.
	const Case cases[] = {
		{ "clip.mov", "mov.mp4", *mov, 0.03 },
		{ "clip.mp4", "out.mkv", *mp4, 0.03 },
		{ "clip.mp4", "mp4.avi", *mp4, 0.1 },
		{ "clip.mp4", "mp4.m4v", *mp4, 0.03 },
		{ "clip.mov", "mov.mkv", *mov, 0.03 },
		{ "clip.mkv", "mkv.mov", *mp4, 0.03 },
		{ "clip.webm", "webm.mkv", *webm, 0.03 },
		{ "vp8.mkv", "mkv.webm", *webm, 0.03 },
	};
	VideoConverter converter;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.source) + " to " + c.destination);
		// The order of the cases matters: the second writes out.mkv and the sixth needs it as
		// clip.mkv. Moving the sixth ahead of the second would leave nothing to copy.
		if (!fs::exists(movies / c.source)) {
			// The Matroska source is the output of an earlier case.
			fs::copy_file(directory / "out.mkv", movies / c.source);
		}
		Outcome outcome;
		converter.convert(movie(c.source), output(c.destination), recordInto(outcome));
		// The loop has not run yet, so a completion recorded at this point would mean the export
		// called back from inside convert().
		EXPECT_FALSE(outcome.called) << "an export completes on the main queue";
		ASSERT_TRUE(finish(outcome));
		ASSERT_TRUE(outcome.result) << KXMediaKit::describe(outcome.result.error());
		EXPECT_EQ(*outcome.result, output(c.destination));
		const auto converted = probe(outcome.result->path());
		ASSERT_TRUE(converted);
		EXPECT_EQ(converted->streams, playableStreams(c.original));
		EXPECT_NEAR(converted->duration, c.original.duration, c.durationTolerance);
	}
	// The directory of source movies is shared by the whole suite, so the file added to it is
	// taken out again for the tests that follow.
	fs::remove(movies / "clip.mkv");
	// Every case has a destination name of its own, so eight cases have to leave exactly eight
	// files.
	EXPECT_EQ(names().size(), std::size(cases)) << "no hidden file may be left behind";
}

TEST_F(VideoConverterTest, MpegFourFilesHaveTheirIndexInFront)
{
	VideoConverter converter;
	for (const char *name : { "out.mp4", "out.m4v", "out.mov" }) {
		SCOPED_TRACE(name);
		Outcome outcome;
		// The source has to be of the other type. Going from clip.mov to out.mov would be a byte
		// copy, and the test would then look at ffmpeg's layout instead of the converter's.
		converter.convert(movie(std::string(name) == "out.mov" ? "clip.mp4" : "clip.mov"), output(name),
				  recordInto(outcome));
		ASSERT_TRUE(finish(outcome));
		ASSERT_TRUE(outcome.result);
		const std::string bytes = contents(outcome.result->path());
		// In these containers moov holds the index and mdat the media data. With moov first, a
		// player can start before it has the end of the file. The search takes the first
		// occurrence of each name in the raw bytes.
		const auto moov = bytes.find("moov");
		const auto mdat = bytes.find("mdat");
		ASSERT_NE(moov, std::string::npos);
		ASSERT_NE(mdat, std::string::npos);
		EXPECT_LT(moov, mdat);
	}
}

TEST_F(VideoConverterTest, BusyAndProgressLastUntilTheCompletionRuns)
{
	VideoConverter converter;
	EXPECT_FALSE(converter.progress());
	Outcome first;
	converter.convert(movie("clip.mov"), output("first.mkv"), recordInto(first));
	// Progress has to be there as soon as the call returns, before the loop has run, since this is
	// how a caller sees that the converter is occupied.
	ASSERT_TRUE(converter.progress());

	Outcome second;
	converter.convert(movie("clip.mov"), output("second.mp4"), recordInto(second));
	// The refusal arrives within the call, without the loop being run, so the first export is
	// still pending here.
	ASSERT_TRUE(second.called);
	ASSERT_FALSE(second.result);
	EXPECT_EQ(second.result.error(), VideoConverterError::busy);

	// A copy while the export runs is refused too: one conversion at a time.
	Outcome copy;
	converter.convert(movie("clip.mov"), output("copy.mov"), recordInto(copy));
	ASSERT_FALSE(copy.result);
	// An Outcome starts out as unknown, so reading busy also proves that this completion has
	// already run.
	EXPECT_EQ(copy.result.error(), VideoConverterError::busy);

	float last = 0;
	bool ordered = true;
	// The condition doubles as a probe: each time it is evaluated it takes a progress value and
	// compares it with the last one. Values such as 0.2, 0.2, 0.7 pass, while a step back or a
	// value above 1 clears ordered for good.
	RunLoop::runUntil(
		[&] {
			if (const auto progress = converter.progress()) {
				ordered = ordered && *progress >= last && *progress <= 1;
				last = *progress;
			}
			return first.called;
		},
		30);
	ASSERT_TRUE(first.called);
	EXPECT_TRUE(ordered);
	ASSERT_TRUE(first.result);
	EXPECT_FALSE(converter.progress());
	// Only the first export may leave a file; the two refused ones must not have created
	// second.mp4 or copy.mov.
	EXPECT_EQ(names(), std::set<std::string>{ "first.mkv" });
}

TEST_F(VideoConverterTest, TheCompletionMayStartTheNextExport)
{
	VideoConverter converter;
	Outcome second;
	bool idleInCompletion = false;
	// The lambda uses the converter and second by reference, and both live until the end of the
	// test. Its ASSERT_TRUE leaves only the lambda, so a failed first export shows up again below
	// as a second one that never completes.
	converter.convert(movie("clip.mov"), output("one.mp4"), [&](VideoConverter::Result result) {
		ASSERT_TRUE(result);
		// The converter has to be idle before it calls the completion; otherwise the export
		// started on the next line would be refused as busy.
		idleInCompletion = !converter.progress();
		converter.convert(movie("clip.mov"), output("two.mp4"), recordInto(second));
	});
	ASSERT_TRUE(finish(second));
	EXPECT_TRUE(idleInCompletion);
	ASSERT_TRUE(second.result);
	EXPECT_EQ(names(), (std::set<std::string>{ "one.mp4", "two.mp4" }));
}

TEST_F(VideoConverterTest, CancelLeavesNoFile)
{
	VideoConverter converter;
	// Nothing is running yet, so this call must do no harm; the conversion started next still has
	// to be accepted.
	converter.cancel();
	Outcome outcome;
	converter.convert(movie("clip.mov"), output("cancelled.mkv"), recordInto(outcome));
	converter.cancel();
	EXPECT_TRUE(converter.progress()) << "cancel changes nothing by itself";
	ASSERT_TRUE(finish(outcome));
	// Counts the calls and not just the flag, as a cancelled export could otherwise report both
	// its cancellation and its end unnoticed.
	EXPECT_EQ(outcome.calls, 1);
	ASSERT_FALSE(outcome.result);
	EXPECT_EQ(outcome.result.error(), VideoConverterError::cancelled);
	EXPECT_FALSE(converter.progress());
	EXPECT_TRUE(names().empty());

	// The converter is idle again and the next export is not cancelled.
	Outcome next;
	// This export is left to finish, so a cancel request that outlived the earlier one would make
	// it fail.
	converter.convert(movie("clip.mov"), output("next.mkv"), recordInto(next));
	ASSERT_TRUE(finish(next));
	EXPECT_TRUE(next.result);
}

TEST_F(VideoConverterTest, AFileAtTheDestinationIsKeptWhole)
{
	const std::string precious = "not a movie, but somebody's file";
	VideoConverter converter;
	struct Case {
		const char *destination;
		VideoConverterError error;
	};
	// The two destinations cover both paths: taken.mov has the source's type and is a copy,
	// failing as unknown, while taken.mp4 is an export, failing as failed.
	for (const Case c : { Case{ "taken.mov", VideoConverterError::unknown }, Case{ "taken.mp4", VideoConverterError::failed } }) {
		SCOPED_TRACE(c.destination);
		std::ofstream(directory / c.destination) << precious;
		Outcome outcome;
		converter.convert(movie("clip.mov"), output(c.destination), recordInto(outcome));
		// Works for both paths: the condition already holds if the completion ran inside the call,
		// and otherwise the loop brings it.
		ASSERT_TRUE(finish(outcome));
		ASSERT_FALSE(outcome.result);
		EXPECT_EQ(outcome.result.error(), c.error);
		EXPECT_EQ(contents(directory / c.destination), precious);

		Outcome numbered;
		converter.convert(movie("clip.mov"), output(c.destination), VideoConverter::NameConflict::appendNumber,
				  recordInto(numbered));
		ASSERT_TRUE(finish(numbered));
		ASSERT_TRUE(numbered.result);
		// The number goes between the stem and the extension, so taken.mov becomes taken-1.mov and
		// the extension still names the same type.
		EXPECT_EQ(numbered.result->lastPathComponent(), fs::path(c.destination).stem().string() + "-1" +
									fs::path(c.destination).extension().string());
		EXPECT_EQ(contents(directory / c.destination), precious);
	}

	// A name taken while the export runs is not replaced either.
	Outcome raced;
	converter.convert(movie("clip.mov"), output("late.mkv"), recordInto(raced));
	// The name was free when convert() was called and is taken before the loop runs. Checking only
	// at the start would miss this, so the refusal has to come when the finished output gets its
	// name.
	std::ofstream(directory / "late.mkv") << precious;
	ASSERT_TRUE(finish(raced));
	ASSERT_FALSE(raced.result);
	EXPECT_EQ(raced.result.error(), VideoConverterError::failed);
	EXPECT_EQ(contents(directory / "late.mkv"), precious);
	EXPECT_EQ(names(), (std::set<std::string>{ "taken.mov", "taken-1.mov", "taken.mp4", "taken-1.mp4", "late.mkv" }));
}

TEST_F(VideoConverterTest, TheSourceMayBeDeletedOnceTheCallReturns)
{
	// The expected streams come from the fixture movie, since its copy recording.mov is gone by
	// the time the result is compared.
	const auto original = probe(movies / "clip.mov");
	ASSERT_TRUE(original);
	fs::copy_file(movies / "clip.mov", directory / "recording.mov");
	VideoConverter converter;
	Outcome outcome;
	converter.convert(URL::fileURL(directory / "recording.mov"), output("saved.mp4"), recordInto(outcome));
	// What the camera does once its delegate returns.
	fs::remove(directory / "recording.mov");
	ASSERT_TRUE(finish(outcome));
	ASSERT_TRUE(outcome.result);
	const auto converted = probe(outcome.result->path());
	ASSERT_TRUE(converted);
	EXPECT_EQ(converted->streams, playableStreams(*original));
}

TEST_F(VideoConverterTest, AnExportOutlivesItsConverter)
{
	// Declared outside the block because the completion writes to it after the converter has been
	// destroyed.
	Outcome outcome;
	{
		VideoConverter converter;
		converter.convert(movie("clip.mov"), output("orphan.avi"), recordInto(outcome));
	}
	// The converter no longer exists here, so whatever the export still needs must not belong to
	// it alone. Destroying a converter is thus no way to cancel: the export completes normally and
	// its file appears.
	ASSERT_TRUE(finish(outcome));
	ASSERT_TRUE(outcome.result);
	EXPECT_TRUE(fs::exists(directory / "orphan.avi"));
}
