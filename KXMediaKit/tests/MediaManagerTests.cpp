/*
 * Drives the shared media manager through its public calls on real directories and checks what it
 * tells its delegate, what is watched and stored, and which files end up on disk. An environment
 * first points the bookmark store at a temporary directory; then the fixture gives each test a
 * fresh root and a recording delegate. The manager outlives the tests, so the fixture unsets its
 * directories before it deletes the root. File events and asynchronous saves arrive while the run
 * loop turns, so tests that need them wait in RunLoop::runUntil() and compare the recorded events
 * or results afterwards.
 */
#include <KXBase/MainQueue.h>
#include <KXBase/RunLoop.h>
#include <KXMediaKit/Bookmark.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/MediaManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

using namespace KXMediaKit;
using KXBase::RunLoop;
using KXBase::URL;
namespace fs = std::filesystem;

namespace {

// Makes a new directory under the system's temporary one and leaves its removal to the caller.
// mkdtemp() replaces the X's in place, hence the named string; the returned path is a copy of it.
fs::path makeTemporaryDirectory(const char *prefix)
{
	std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
	return ::mkdtemp(pattern.data());
}

/// The shared manager's bookmark store lives in a temporary XDG_DATA_HOME, never the user's.
class DataHome : public testing::Environment
{
public:
	void SetUp() override
	{
		// GoogleTest sets environments up before the first test's own SetUp(), so the variable is
		// in place before this program first asks for the shared manager.
		path_ = makeTemporaryDirectory("kx-manager-data");
		::setenv("XDG_DATA_HOME", path_.c_str(), 1);
	}
	// Runs after the last test's TearDown(), which still unsets directories and so may touch the
	// store.
	void TearDown() override { fs::remove_all(path_); }

private:
	fs::path path_;
};

// The initializer is there for its effect: it registers the environment before main() runs.
// GoogleTest owns the object and deletes it, so nothing here may.
[[maybe_unused]] testing::Environment *const dataHome = testing::AddGlobalTestEnvironment(new DataHome);

// Writes each callback down as one line of text, so that a test can compare what was told, and in
// which order, with plain strings. The kind appears as its debugDescription(), so a change to
// those descriptions changes the expected events throughout.
class RecordingDelegate : public MediaManagerDelegate
{
public:
	void mediaManagerDirectoryWasRemoved(MediaManager &, MediaDirectory kind) override
	{
		events.push_back("removed " + std::string(debugDescription(kind)));
	}
	void mediaManagerDirectoryDidChange(MediaManager &, MediaDirectory kind, const std::optional<URL> &url) override
	{
		// A kind that has lost its directory arrives without a URL and is recorded as "none";
		// otherwise the path follows the description.
		events.push_back("changed " + std::string(debugDescription(kind)) + " " + (url ? url->path().string() : "none"));
	}
	void mediaManagerDidReceiveFileEventsIn(MediaManager &, MediaDirectory kind) override
	{
		events.push_back("files " + std::string(debugDescription(kind)));
	}
	// Compares whole events: "changed 圖片資料夾" alone does not match an event that goes on with a
	// path.
	bool saw(const std::string &event) const { return std::ranges::find(events, event) != events.end(); }

	// In order of arrival. Tests clear it after their preparations, so that the events of
	// setDirectory() do not mix with those under test.
	std::vector<std::string> events;
};

// GoogleTest builds a new fixture for each test, so root and delegate start fresh, while the
// manager behind manager() is one and the same throughout.
class MediaManagerTest : public testing::Test
{
protected:
	void SetUp() override
	{
		root = makeTemporaryDirectory("kx-manager");
		manager().setDelegate(delegate);
	}
	void TearDown() override
	{
		// The order matters: a directory still set when the root is deleted would count as
		// vanished, and the watcher's news of it could reach the next test.
		for (MediaDirectory kind : allMediaDirectories)
			manager().unsetDirectory(kind);
		manager().setDelegate({});
		fs::remove_all(root);
	}

	// One manager for the whole program; whatever a test sets and TearDown() does not undo is seen
	// by the tests after it.
	static MediaManager &manager() { return *MediaManager::shared(); }
	URL directory(const std::string &name) const
	{
		// Creates missing parents as well, so "nest/vid" works in one call, and accepts a
		// directory that is already there.
		fs::create_directories(root / name);
		return URL::fileURL(root / name);
	}
	static bool monitored(const URL &url)
	{
		// Looks past the manager at the directory utility it shares, to see that the watch itself
		// has begun or ended and not just the manager's own record of it.
		const auto &urls = DirectoryUtil::defaultUtil()->monitoredDirectoryURLs();
		return std::ranges::find(urls, url) != urls.end();
	}
	static bool stored(const URL &url)
	{
		const auto urls = DirectoryUtil::defaultUtil()->userSelectedDirectoryURLs();
		return std::ranges::find(urls, url) != urls.end();
	}
	// Unlike the manager's listing this shows hidden files and subdirectories too, so a leftover
	// temporary file makes a comparison fail. Sorted, because a directory is read in no particular
	// order.
	static std::vector<std::string> entries(const URL &url)
	{
		std::vector<std::string> names;
		for (const auto &entry : fs::directory_iterator(url.path()))
			names.push_back(entry.path().filename().string());
		std::ranges::sort(names);
		return names;
	}
	static Image frame()
	{
		// A uniform picture, 64 by 48 with four bytes to the pixel and rows of 256 bytes without
		// padding.
		std::vector<std::uint8_t> bytes(64 * 48 * 4, 0x80);
		return *Image::fromPixels(bytes, 64, 48, 64 * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	}
	/// A short movie made with FFmpeg's own MPEG-4 encoder.
	fs::path movie(const std::string &name) const
	{
		const fs::path path = root / name;
		// Two seconds at 25 frames a second make 50 frames. The command needs an ffmpeg program on
		// the search path, and ffmpeg picks the container by the extension of the name. The quotes
		// keep a path with spaces in one piece.
		const std::string command = "ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25:duration=2 "
					    "-c:v mpeg4 '" +
					    path.string() + "'";
		// Not an ASSERT, which cannot be used in a function that returns a value; a test goes on
		// after a failure here and fails again at its save.
		EXPECT_EQ(std::system(command.c_str()), 0);
		return path;
	}

	fs::path root;
	// Held here for the length of the test, so it stays alive while the manager may call it,
	// whatever hold the manager itself takes.
	std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

} // namespace

TEST(MediaDirectory, RawValuesAndDescriptions)
{
	// The numbers convert back to a kind; one outside the two known values, negative ones
	// included, gives nothing instead of a kind out of range.
	EXPECT_EQ(mediaDirectory(0), MediaDirectory::image);
	EXPECT_EQ(mediaDirectory(1), MediaDirectory::video);
	EXPECT_FALSE(mediaDirectory(2));
	EXPECT_FALSE(mediaDirectory(-1));
	EXPECT_EQ(debugDescription(MediaDirectory::image), "圖片資料夾");
	EXPECT_EQ(debugDescription(MediaDirectory::video), "影片資料夾");
}

TEST_F(MediaManagerTest, SettingADirectoryWatchesAndStoresItAndTellsOnce)
{
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	EXPECT_EQ(manager().directoryURL(MediaDirectory::image), images);
	EXPECT_FALSE(manager().directoryURL(MediaDirectory::video));
	EXPECT_TRUE(monitored(images));
	EXPECT_TRUE(stored(images));
	// Comparing the whole list also shows that nothing was told twice and nothing about the video
	// kind.
	EXPECT_EQ(delegate->events, (std::vector<std::string>{ "changed 圖片資料夾 " + images.path().string() }));

	delegate->events.clear();
	// Setting the directory that is already set succeeds, but as nothing changes the delegate
	// hears nothing.
	EXPECT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	EXPECT_TRUE(delegate->events.empty());

	// A plain file is no directory: refused, nothing told, the old directory kept.
	std::ofstream(root / "file.txt") << "x";
	EXPECT_FALSE(manager().setDirectory(URL::fileURL(root / "file.txt"), MediaDirectory::image));
	EXPECT_FALSE(manager().setDirectory(URL::fileURL(root / "absent"), MediaDirectory::image));
	EXPECT_TRUE(delegate->events.empty());
	EXPECT_EQ(manager().directoryURL(MediaDirectory::image), images);
}

TEST_F(MediaManagerTest, ADirectoryOfBothKindsStaysWatchedUntilBothLetGo)
{
	const URL shared = directory("shared");
	ASSERT_TRUE(manager().setDirectory(shared, MediaDirectory::image));
	ASSERT_TRUE(manager().setDirectory(shared, MediaDirectory::video));
	// The watch and the stored bookmark belong to the directory, not to a kind. Giving up the
	// image kind must leave both in place while the video kind still uses them.
	manager().unsetDirectory(MediaDirectory::image);
	EXPECT_FALSE(manager().directoryURL(MediaDirectory::image));
	EXPECT_EQ(manager().directoryURL(MediaDirectory::video), shared);
	EXPECT_TRUE(monitored(shared));
	EXPECT_TRUE(stored(shared));
	EXPECT_EQ(delegate->events.back(), "changed 圖片資料夾 none");

	manager().unsetDirectory(MediaDirectory::video);
	// With the second kind gone nobody uses the directory, and now both the watch and the bookmark
	// must end.
	EXPECT_FALSE(monitored(shared));
	EXPECT_FALSE(stored(shared));

	// Unsetting a kind that has no directory still tells the delegate.
	delegate->events.clear();
	manager().unsetDirectory(MediaDirectory::video);
	EXPECT_EQ(delegate->events, (std::vector<std::string>{ "changed 影片資料夾 none" }));
}

TEST_F(MediaManagerTest, MovingTheImageKindReleasesItsOldDirectory)
{
	const URL first = directory("first"), second = directory("second"), videos = directory("videos");
	ASSERT_TRUE(manager().setDirectory(first, MediaDirectory::image));
	ASSERT_TRUE(manager().setDirectory(videos, MediaDirectory::video));
	ASSERT_TRUE(manager().setDirectory(second, MediaDirectory::image));
	// No kind uses the old directory any longer, so the move must end its watch and drop its
	// bookmark; otherwise each change of directory would leave one more behind.
	EXPECT_FALSE(monitored(first));
	EXPECT_FALSE(stored(first));
	EXPECT_TRUE(monitored(second));
	EXPECT_TRUE(monitored(videos));
}

TEST_F(MediaManagerTest, ListsOnlyVisibleFilesOfTheKind)
{
	// Without a directory there is no list at all, which callers can tell from the empty list of
	// an empty directory.
	EXPECT_FALSE(manager().fileURLs(MediaDirectory::video));
	const URL videos = directory("videos");
	for (const char *name : { "a.mov", "b.jpg", ".hidden.mov" })
		std::ofstream(videos.path() / name) << name;
	fs::create_directory(videos.path() / "sub");
	std::ofstream(videos.path() / "sub" / "c.mov") << "c";
	ASSERT_TRUE(manager().setDirectory(videos, MediaDirectory::video));
	const auto urls = manager().fileURLs(MediaDirectory::video);
	ASSERT_TRUE(urls);
	// The picture is of the other kind, ".hidden.mov" is hidden and "c.mov" lies one level down,
	// which leaves one file of four.
	EXPECT_EQ(*urls, (std::vector<URL>{ videos.appendingPathComponent("a.mov") }));
}

// A save or export killed where no unnamed file could be had leaves its hidden file; listings
// skip it, so only setting the directory again ever removes it.
TEST_F(MediaManagerTest, SettingADirectoryRemovesWhatKilledSavesLeft)
{
	const URL videos = directory("videos");
	// The form that is removed: a leading dot, a time stamp, eight random characters and an
	// extension. The second is a picture in the video directory and must go as well, as two kinds
	// may share a directory.
	const char *stale[] = { ".20261225083000.123.AbCdEfGh.mov", ".20261225083000.456.x1Y2z3W4.png" };
	// Each misses a part of that form: the first has no time stamp, the second neither time stamp
	// nor random part, the third no leading dot.
	const char *kept[] = { ".notes.AbCdEfGh.txt", ".hidden.mov", "20261225083000.789.AbCdEfGh.mov" };
	for (const char *name : stale)
		std::ofstream(videos.path() / name) << "half a file";
	for (const char *name : kept)
		std::ofstream(videos.path() / name) << "the user's";
	ASSERT_TRUE(manager().setDirectory(videos, MediaDirectory::video));
	// The removal need not be finished when setDirectory() returns, so the run loop turns until
	// the files are gone or the time is up.
	EXPECT_TRUE(RunLoop::runUntil([&] {
		return std::ranges::none_of(stale, [&](const char *name) { return fs::exists(videos.path() / name); });
	},
				      20));
	// Checked after the stale files have gone; earlier, this would pass even if the removal had
	// not begun.
	for (const char *name : kept)
		EXPECT_TRUE(fs::exists(videos.path() / name)) << name;
}

TEST_F(MediaManagerTest, SnapshotsAreNamedByTimeAndInfoAndNeverReplaceEachOther)
{
	// No image directory is set yet, so there is nowhere to save and no URL comes back.
	EXPECT_FALSE(manager().saveImage(frame(), std::nullopt, "x", BitmapFileType::png));
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));

	ASSERT_TRUE(manager().saveImage(frame(), std::nullopt, "x", BitmapFileType::png));
	auto names = entries(images);
	ASSERT_EQ(names.size(), 1u);
	// Fourteen digits of date and time, three of milliseconds, then the info after an underscore.
	EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{14}\.\d{3}_x\.png)"))) << names[0];
	EXPECT_TRUE(Image::load(images.appendingPathComponent(names[0])));

	// Many saves within one millisecond share a time stamp; each still gets a file of its own.
	fs::remove(images.path() / names[0]);
	// Without an info nothing but the time tells the names apart, so saves that fall in the same
	// millisecond must collide and be told apart by a number.
	for (int i = 0; i < 100; ++i)
		ASSERT_TRUE(manager().saveImage(frame(), std::nullopt, std::nullopt, BitmapFileType::jpeg));
	names = entries(images);
	// This count is the real check: a save that replaced an earlier file would leave fewer than
	// 100.
	EXPECT_EQ(names.size(), 100u);
	EXPECT_EQ(std::set(names.begin(), names.end()).size(), 100u);
	// The number follows the milliseconds as "-" and digits and is absent where the plain name was
	// still free. The extension is "jpeg", not "jpg".
	for (const auto &name : names)
		EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}\.\d{3}(-\d+)?\.jpeg)"))) << name;
}

// A dataset is created at once under its final name in the image directory, listed with the
// pictures, and a second one started in the same millisecond gets a name of its own.
TEST_F(MediaManagerTest, DatasetsAreCreatedUnderTheirFinalNamesInTheImageDirectory)
{
	DatasetLayout layout;
	layout.width = 16;
	layout.height = 8;
	layout.sizeT = 2;
	// Refusals come first, one cause at a time: no directory, then an info that acts as a path,
	// then a layout with a size of zero.
	auto unset = manager().createDataset(layout, "run");
	ASSERT_FALSE(unset);
	EXPECT_EQ(unset.error().code(), MediaSaveError::Code::directoryUnset);
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	auto unsafe = manager().createDataset(layout, "../run");
	ASSERT_FALSE(unsafe);
	EXPECT_EQ(unsafe.error().code(), MediaSaveError::Code::invalidInfo);
	DatasetLayout invalid = layout;
	invalid.sizeT = 0;
	auto refused = manager().createDataset(invalid, "run");
	ASSERT_FALSE(refused);
	EXPECT_EQ(refused.error().code(), MediaSaveError::Code::invalidLayout);
	// A refused dataset must leave nothing behind, although an accepted one has its file from the
	// start.
	EXPECT_TRUE(entries(images).empty());

	std::vector<DatasetWriter> writers;
	// The writers stay open together, so the twenty names are all in use at once and none can be
	// given out again.
	for (int i = 0; i < 20; ++i) {
		auto writer = manager().createDataset(layout, "run");
		ASSERT_TRUE(writer) << writer.error().message();
		writers.push_back(std::move(*writer));
	}
	// Visible under their names before the first plane, as a killed run would leave them.
	auto names = entries(images);
	ASSERT_EQ(names.size(), 20u);
	for (const auto &name : names)
		EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{14}\.\d{3}_run(-\d+)?\.ome\.tif)"))) << name;
	const std::vector<std::uint8_t> plane(16 * 8, 0x40);
	for (DatasetWriter &writer : writers) {
		// One row of this 8-bit plane is 16 bytes, so 16 is also the row length passed. Each
		// writer gets a single plane although sizeT is 2, and finish() must still succeed.
		ASSERT_TRUE(writer.writePlane(plane, 16, DatasetWriter::PlaneFormat::grey8, {}));
		ASSERT_TRUE(writer.finish());
	}
	EXPECT_EQ(manager().fileURLs(MediaDirectory::image)->size(), 20u);
}

// A PNG save is written into its file while it is encoded, on the encoder's threads for a picture
// large enough for bands: the file holds exactly the bytes createFileData gives, with its
// metadata and scale, as for a picture too small for bands.
TEST_F(MediaManagerTest, PngSavesHoldTheBytesOfTheEncodedPicture)
{
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	const ImageConverter::Metadata metadata{ { "ImageDescription", std::string("specimen 7") } };
	// The first size is meant for the encoder's bands, the second is below them; both must give
	// the same bytes by either way.
	for (const auto &[width, height] : { std::pair{ 1030, 777 }, std::pair{ 64, 48 } }) {
		SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
		std::vector<std::uint8_t> bytes(std::size_t(width) * std::size_t(height) * 4);
		// The values vary from byte to byte and shift slowly down the picture, so a band written
		// in the wrong place would change the pixels. For example i = 3 gives 7, and i = 4099
		// gives 9564 + 1, which is 93 in one byte.
		for (std::size_t i = 0; i < bytes.size(); ++i)
			bytes[i] = std::uint8_t(i * 7 / 3 + i / 4099);
		auto image = *Image::fromPixels(bytes, width, height, width * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
		image.setScale(ImageScale::square(2.5));
		const auto saved = manager().saveImageWithReason(image, metadata, std::nullopt, BitmapFileType::png);
		ASSERT_TRUE(saved);
		// The same picture, metadata and scale encoded in memory. The comparison is byte for byte,
		// so it also relies on the encoder giving the same output on each run.
		const auto expected = ImageConverter().createFileData(image, metadata, BitmapFileType::png);
		ASSERT_TRUE(expected);
		std::ifstream file(saved->path(), std::ios::binary);
		const std::vector<char> contents{ std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
		// The cast is needed where char is signed: the byte 0x80 would read as -128 there and
		// never equal 128. Files of different lengths compare as unequal too.
		EXPECT_TRUE(std::ranges::equal(contents, expected->span(), [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
	}
}

TEST_F(MediaManagerTest, AnInfoThatWouldLeaveTheDirectoryFailsTheSave)
{
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	// The last text is given its length of 8, since the zero byte would otherwise end it after
	// "nul".
	for (const std::string &info : std::vector<std::string>{ "../escaped", "a/b", "/", ".", "..", std::string("nul\0byte", 8) }) {
		SCOPED_TRACE(info);
		EXPECT_FALSE(manager().saveImage(frame(), std::nullopt, info, BitmapFileType::png));
	}
	EXPECT_TRUE(entries(images).empty());
	// Looks one level up as well, where "../escaped" would have put its file.
	EXPECT_EQ(entries(URL::fileURL(root)), (std::vector<std::string>{ "images" }));
}

// The companions of saveImage() and saveVideo() say why nothing was saved.
TEST_F(MediaManagerTest, AFailedSaveSaysWhy)
{
	using Code = MediaSaveError::Code;
	// Takes the error out of a result that should have failed. A save that succeeded is reported
	// here and replaced by a made-up error, because asking such a result for its error is not
	// allowed.
	auto failure = [](const MediaManager::SaveResult &result) {
		EXPECT_FALSE(result);
		return result ? MediaSaveError(Code::exportFailed, "saved") : result.error();
	};
	EXPECT_EQ(failure(manager().saveImageWithReason(frame(), std::nullopt, "x", BitmapFileType::png)).code(),
		  Code::directoryUnset);
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	EXPECT_EQ(failure(manager().saveImageWithReason(frame(), std::nullopt, "a/b", BitmapFileType::png)).code(),
		  Code::invalidInfo);
	const auto saved = manager().saveImageWithReason(frame(), std::nullopt, "x", BitmapFileType::png);
	ASSERT_TRUE(saved);
	EXPECT_EQ(saved->deletingLastPathComponent(), images);
	// A description longer than a JPEG's segments hold: refused with the limit, not cut.
	const ImageConverter::Metadata longText{ { "ImageDescription", std::string(70'000, 'd') } };
	// 70,000 characters against a limit of 60,000: the encoder refuses, and its reason must come
	// through in the message with the limit in it.
	const auto tooLong = failure(manager().saveImageWithReason(frame(), longText, "x", BitmapFileType::jpeg));
	EXPECT_EQ(tooLong.code(), Code::encodingFailed);
	EXPECT_NE(tooLong.message().find("at most 60000"), std::string::npos) << tooLong.message();

	// The directory vanished, and the watcher has not told the manager yet.
	fs::remove_all(images.path());
	// The run loop has not turned since the removal, so the manager still holds the directory. The
	// save therefore gets as far as the file system and fails there, with writingFailed and the
	// system's text, not with directoryUnset.
	const auto gone = failure(manager().saveImageWithReason(frame(), std::nullopt, "x", BitmapFileType::png));
	EXPECT_EQ(gone.code(), Code::writingFailed);
	EXPECT_NE(gone.message().find("No such file or directory"), std::string::npos) << gone.message();
	// Empty until the callback has run, which tells a save still under way from one that has
	// failed.
	std::optional<MediaManager::SaveResult> asynchronous;
	manager().saveImageWithReason(frame(), std::nullopt, std::nullopt, BitmapFileType::tiff,
				      [&](MediaManager::SaveResult result) { asynchronous = std::move(result); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return asynchronous.has_value(); }, 30));
	// The run loop may have delivered the news of the removal while this waited; the save must
	// still give the reason for its own failed write.
	EXPECT_EQ(failure(*asynchronous).code(), Code::writingFailed);

	// FFmpeg's reason for a movie it cannot read.
	ASSERT_TRUE(manager().setDirectory(directory("videos"), MediaDirectory::video));
	const fs::path notAMovie = root / "notes.mov";
	std::ofstream(notAMovie) << "no movie";
	std::optional<MediaManager::SaveResult> movie;
	manager().saveVideoWithReason(URL::fileURL(notAMovie), "video/mp4",
				      [&](MediaManager::SaveResult result) { movie = std::move(result); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return movie.has_value(); }, 30));
	const auto refused = failure(*movie);
	EXPECT_EQ(refused.code(), Code::exportFailed);
	EXPECT_NE(refused.message().find("cannot read " + notAMovie.string() + " as a movie"), std::string::npos)
		<< refused.message();
}

TEST_F(MediaManagerTest, AsynchronousSnapshotCompletesOnTheMainQueue)
{
	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	// The outer optional says that the callback has run, the inner one whether there is a saved
	// file. With a single one, a failed save would look like one still running.
	std::optional<std::optional<URL>> result;
	manager().saveImage(frame(), std::nullopt, "async", BitmapFileType::tiff, [&](std::optional<URL> url) {
		EXPECT_TRUE(KXBase::MainQueue::isCurrentThread());
		result = url;
	});
	ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }, 30));
	ASSERT_TRUE(*result);
	EXPECT_EQ((*result)->deletingLastPathComponent(), images);
	EXPECT_TRUE(Image::load(**result));
}

TEST_F(MediaManagerTest, MovieSavesQueueBehindARunningExportAndKeepEveryRecording)
{
	const URL videos = directory("videos");
	ASSERT_TRUE(manager().setDirectory(videos, MediaDirectory::video));
	// All three are made before the first save, because running ffmpeg in between would give an
	// export time to finish and nothing would have to queue.
	const fs::path first = movie("first.mov"), second = movie("second.mov"), third = movie("third.mov");

	std::vector<std::optional<URL>> saved;
	// Takes the results in whatever order they come. The third save keeps its type and needs no
	// conversion, so it may finish ahead of the others, and the checks below do not rely on the
	// order.
	const auto record = [&](std::optional<URL> url) { saved.push_back(url); };
	manager().saveVideo(URL::fileURL(first), "video/mp4", record);
	manager().saveVideo(URL::fileURL(second), "video/mp4", record);
	manager().saveVideo(URL::fileURL(third), "video/quicktime", record);
	// The camera deletes each recording once its delegate has returned.
	for (const auto &path : { first, second, third })
		fs::remove(path);

	// The sources are already deleted by now, so these saves succeed only if saveVideo() secured
	// each recording before it returned, the queued ones included.
	ASSERT_TRUE(RunLoop::runUntil([&] { return saved.size() == 3; }, 60));
	std::set<std::string> distinct;
	for (const auto &url : saved) {
		ASSERT_TRUE(url);
		EXPECT_EQ(url->deletingLastPathComponent(), videos);
		EXPECT_GT(fs::file_size(url->path()), 1000u);
		distinct.insert(url->path().string());
	}
	// Names may collide, as the saves start close together; three distinct paths show that no
	// movie replaced another.
	EXPECT_EQ(distinct.size(), 3u);
	EXPECT_EQ(entries(videos).size(), 3u);
	// No second names of the sources are left behind.
	EXPECT_EQ(entries(URL::fileURL(root)), (std::vector<std::string>{ "videos" }));
}

TEST_F(MediaManagerTest, AMovieSaveWithoutADirectoryOrAnExtensionEndsAtOnce)
{
	const fs::path source = movie("clip.mov");
	std::optional<std::optional<URL>> result;
	// The run loop does not turn in this test, so a callback that was merely queued would leave
	// the result empty and fail the check below.
	manager().saveVideo(URL::fileURL(source), "video/mp4", [&](std::optional<URL> url) { result = url; });
	ASSERT_TRUE(result); // before saveVideo returned
	EXPECT_FALSE(*result);

	ASSERT_TRUE(manager().setDirectory(directory("videos"), MediaDirectory::video));
	// A wildcard stands for no one type of file, and plain text is no movie; both must end with a
	// failure and not with a file of some guessed kind.
	for (const char *type : { "video/*", "text/plain" }) {
		// Cleared each round, or the result of the round before would satisfy the check.
		result.reset();
		manager().saveVideo(URL::fileURL(source), type, [&](std::optional<URL> url) { result = url; });
		ASSERT_TRUE(result);
		EXPECT_FALSE(*result);
	}
	// The same type is a copy: done before saveVideo returns.
	result.reset();
	manager().saveVideo(URL::fileURL(source), "video/quicktime", [&](std::optional<URL> url) { result = url; });
	ASSERT_TRUE(result);
	ASSERT_TRUE(*result);
	// A plain copy has exactly the size of its source, which a movie encoded anew would hardly
	// match.
	EXPECT_EQ(fs::file_size((*result)->path()), fs::file_size(source));
}

TEST_F(MediaManagerTest, FileChangesAreReportedForEveryKindOfTheDirectory)
{
	const URL shared = directory("shared");
	ASSERT_TRUE(manager().setDirectory(shared, MediaDirectory::image));
	ASSERT_TRUE(manager().setDirectory(shared, MediaDirectory::video));
	delegate->events.clear();
	std::ofstream(shared.path() / "new.png") << "x";
	// Both kinds share one directory, so a single new file must be told once for each of them.
	ASSERT_TRUE(RunLoop::runUntil([&] { return delegate->saw("files 圖片資料夾") && delegate->saw("files 影片資料夾"); }, 20));
	// Image first, then video.
	const auto image = std::ranges::find(delegate->events, "files 圖片資料夾");
	const auto video = std::ranges::find(delegate->events, "files 影片資料夾");
	EXPECT_LT(image, video);
}

TEST_F(MediaManagerTest, ANewFileInNestedDirectoriesIsReportedForBoth)
{
	// The video directory lies inside the image directory, so a change in the inner one also
	// counts as a change for the outer one.
	const URL nest = directory("nest"), videos = directory("nest/vid");
	ASSERT_TRUE(manager().setDirectory(nest, MediaDirectory::image));
	ASSERT_TRUE(manager().setDirectory(videos, MediaDirectory::video));
	delegate->events.clear();
	// Written into the inner directory alone; the image kind can hear of it just through the
	// directory around it.
	std::ofstream(videos.path() / "rec.mov") << "x";
	EXPECT_TRUE(RunLoop::runUntil([&] { return delegate->saw("files 圖片資料夾") && delegate->saw("files 影片資料夾"); }, 20))
		<< testing::PrintToString(delegate->events);
}

TEST_F(MediaManagerTest, AVanishedDirectoryClearsOnlyItsKind)
{
	const URL images = directory("images"), videos = directory("videos");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	ASSERT_TRUE(manager().setDirectory(videos, MediaDirectory::video));
	delegate->events.clear();
	fs::remove_all(images.path());
	// Waits for the later event of the pair, so the "removed" event must already be recorded when
	// the wait ends.
	ASSERT_TRUE(RunLoop::runUntil([&] { return delegate->saw("changed 圖片資料夾 none"); }, 20));
	const auto removed = std::ranges::find(delegate->events, "removed 圖片資料夾");
	const auto changed = std::ranges::find(delegate->events, "changed 圖片資料夾 none");
	ASSERT_NE(removed, delegate->events.end());
	// The delegate first hears that the directory is gone and then that the kind has none.
	EXPECT_LT(removed, changed);
	EXPECT_FALSE(manager().directoryURL(MediaDirectory::image));
	EXPECT_EQ(manager().directoryURL(MediaDirectory::video), videos);
	EXPECT_FALSE(delegate->saw("removed 影片資料夾"));
	// The bookmark goes with the directory, so it does not linger in the store for a path that no
	// longer exists.
	EXPECT_FALSE(stored(images));
}

TEST_F(MediaManagerTest, OpeningADirectoryGoesThroughTheOpener)
{
	std::vector<URL> opened;
	// The opener stands in for the desktop's file manager. It refers to a local vector and the
	// manager outlives this test, so it must be replaced before the test ends, as happens below.
	manager().setDirectoryOpener([&](const URL &url) {
		opened.push_back(url);
		return true;
	});
	// Without a directory the opener is not even asked.
	EXPECT_FALSE(manager().open(MediaDirectory::image));
	EXPECT_TRUE(opened.empty());

	const URL images = directory("images");
	ASSERT_TRUE(manager().setDirectory(images, MediaDirectory::image));
	EXPECT_TRUE(manager().open(MediaDirectory::image));
	EXPECT_EQ(opened, (std::vector<URL>{ images }));
	// This one captures nothing and can stay in the shared manager after the test. Its false must
	// come back from open() unchanged.
	manager().setDirectoryOpener([](const URL &) { return false; });
	EXPECT_FALSE(manager().open(MediaDirectory::image));
}
