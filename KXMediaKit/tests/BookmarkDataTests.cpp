// The private pieces of the bookmark store: bookmark data, base64, the store document and file,
// and access counting.
#include "ScratchDirectory.h"

#include "bookmark/Base64.h"
#include "bookmark/BookmarkData.h"
#include "bookmark/DirectoryAccess.h"
#include "bookmark/StoreFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

using Resolution = BookmarkData::Resolution;

// Goes through the characters one by one, so a char such as '\xff' becomes the byte 255 whatever
// the signedness of char.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return { text.begin(), text.end() }; }

// The count includes the descriptor that the directory iterator itself holds open. It is in every
// count alike, so compare two results rather than reading one as exact.
int openDescriptors()
{
	int count = 0;
	for ([[maybe_unused]] const auto &entry : fs::directory_iterator("/proc/self/fd"))
		++count;
	return count;
}

} // namespace

// make() needs an item that exists at an absolute path, and records whether it is a directory;
// anything else gives nothing.
TEST(BookmarkData, MadeForReachableItemsWithAbsolutePathsOnly)
{
	ScratchDirectory scratch;
	fs::create_directory(scratch / "dir");
	writeFile(scratch / "file", "x");

	const auto directory = BookmarkData::make((scratch / "dir").string());
	ASSERT_TRUE(directory);
	EXPECT_EQ(directory->path(), (scratch / "dir").string());
	EXPECT_TRUE(directory->isDirectory());
	const auto file = BookmarkData::make((scratch / "file").string());
	ASSERT_TRUE(file);
	EXPECT_FALSE(file->isDirectory());

	EXPECT_FALSE(BookmarkData::make((scratch / "missing").string()));
	EXPECT_FALSE(BookmarkData::make("relative/dir"));
	EXPECT_FALSE(BookmarkData::make(""));
	// The leading slash makes this path one character longer than maxPathLength.
	EXPECT_FALSE(BookmarkData::make("/" + std::string(BookmarkData::maxPathLength, 'a')));
}

// Decoding an encoded bookmark must give an equal one, whether the item is identified by a file
// handle or by its inode.
TEST(BookmarkData, EncodingRoundTripsForBothIdentityKinds)
{
	ScratchDirectory scratch;
	// /tmp and /dev/shm give file handles; /proc does not, so its items fall back to the inode.
	for (const std::string &path : { scratch.path().string(), std::string("/dev/shm"), std::string("/proc/self") }) {
		SCOPED_TRACE(path);
		const auto data = BookmarkData::make(path);
		ASSERT_TRUE(data);
		const auto decoded = BookmarkData::decode(data->encode());
		ASSERT_TRUE(decoded);
		EXPECT_EQ(*decoded, *data);
	}
	// Makes sure the loop above really covered the inode kind; otherwise it could pass with file
	// handles alone.
	const auto proc = BookmarkData::make("/proc/self");
	ASSERT_TRUE(proc);
	EXPECT_EQ(proc->identity().kind, BookmarkData::Identity::Kind::inode);
}

// Takes one path through its states: fresh while it names the same item, stale once it names a
// different one, gone when nothing is there. The steps build on each other, so their order
// matters.
TEST(BookmarkData, ResolutionTellsFreshStaleAndGone)
{
	ScratchDirectory scratch;
	const auto dir = scratch / "dir";
	fs::create_directory(dir);
	fs::create_directory(scratch / "other");
	fs::create_directory_symlink(dir, scratch / "link");
	const auto data = BookmarkData::make(dir.string());
	const auto viaLink = BookmarkData::make((scratch / "link").string());
	ASSERT_TRUE(data && viaLink);
	EXPECT_EQ(data->resolve(), Resolution::fresh);
	EXPECT_EQ(viaLink->resolve(), Resolution::fresh);
	// make() follows the link: the identity is that of the target directory, not of the link
	// itself.
	EXPECT_EQ(viaLink->identity(), data->identity());

	// A rename of another directory onto the path: the path now names another directory.
	fs::rename(dir, scratch / "moved");
	// The directory still exists as "moved", but resolution goes by the recorded path and does not
	// search for it. The link now dangles, so it is gone as well.
	EXPECT_EQ(data->resolve(), Resolution::gone);
	EXPECT_EQ(viaLink->resolve(), Resolution::gone);
	fs::rename(scratch / "other", dir);
	EXPECT_EQ(data->resolve(), Resolution::stale);

	// Deleted and made again under the same name (the inode number may well be reused).
	fs::remove(dir);
	fs::create_directory(dir);
	// The identity must therefore hold more than the inode number, or a reused number would make
	// the new directory look fresh.
	EXPECT_EQ(data->resolve(), Resolution::stale);

	// A plain file where the directory was.
	fs::remove(dir);
	writeFile(dir, "x");
	// An item of another type at the path is stale, not gone; gone needs the path to be empty, as
	// after the removal below.
	EXPECT_EQ(data->resolve(), Resolution::stale);
	fs::remove(dir);
	EXPECT_EQ(data->resolve(), Resolution::gone);
}

// Damages a valid encoding in one place at a time and expects each result to be refused, first for
// a file handle identity and then for an inode one.
TEST(BookmarkData, DecodingRefusesAllButTheExactEncoding)
{
	ScratchDirectory scratch;
	const auto data = BookmarkData::make(scratch.path().string());
	ASSERT_TRUE(data);
	const auto good = data->encode();

	// Every strict prefix, and one byte more.
	for (std::size_t length = 0; length < good.size(); ++length)
		EXPECT_FALSE(BookmarkData::decode(std::span(good).first(length))) << "prefix of " << length;
	auto longer = good;
	longer.push_back(0);
	EXPECT_FALSE(BookmarkData::decode(longer));

	const std::size_t pathLength = scratch.path().string().size();
	// Offsets into the encoding: magic at 0, version at 4, item type at 5, two more bytes, then
	// the path at 8. Eight bytes lie between the path and the identity kind, so a path of 10 bytes
	// puts the kind at 8 + 10 + 8 = 26 and the handle length tested below at 31. A change of the
	// format has to be repeated here.
	const std::size_t pathStart = 4 + 1 + 1 + 2;
	const std::size_t kindOffset = pathStart + pathLength + 8;
	struct Case {
		const char *what;
		std::size_t offset;
		std::uint8_t value;
	};
	const Case cases[] = {
		{ "magic", 0, 'X' },
		{ "newer version", 4, BookmarkData::formatVersion + 1 },
		{ "unknown item type", 5, 3 },
		{ "relative path", pathStart, 'a' },
		{ "NUL in the path", pathStart + 1, 0 },
		{ "unknown identity kind", kindOffset, 3 },
		{ "empty file handle", kindOffset + 1 + 4, 0 },
		{ "file handle longer than the kernel's", kindOffset + 1 + 4, BookmarkData::maxHandleLength + 1 },
	};
	// The last two cases hit the handle length only if the scratch directory is identified by a
	// file handle, so the test stops here if it is not.
	ASSERT_EQ(data->identity().kind, BookmarkData::Identity::Kind::fileHandle);
	for (const auto &c : cases) {
		// A fresh copy for each case, so that exactly one byte differs from the valid encoding and
		// the refusal is due to that field.
		auto bad = good;
		bad[c.offset] = c.value;
		EXPECT_FALSE(BookmarkData::decode(bad)) << c.what;
	}

	const auto inodeData = BookmarkData::make("/proc/self");
	ASSERT_TRUE(inodeData);
	const auto inodeGood = inodeData->encode();
	// Counted from the end, as the path's length varies: the last 4 bytes are the nanoseconds, 8
	// bytes come before them, and the flag is the byte before those.
	const std::size_t birthFlag = inodeGood.size() - 4 - 8 - 1;
	auto badFlag = inodeGood;
	badFlag[birthFlag] = 2;
	EXPECT_FALSE(BookmarkData::decode(badFlag)) << "birth-time flag";
	auto badNanoseconds = inodeGood;
	// Sets the flag so that the time counts even if the item has no birth time. Four 0xFF bytes
	// read the same in either byte order, as 4294967295 when unsigned, far beyond the 999999999 a
	// second allows.
	badNanoseconds[birthFlag] = 1;
	for (std::size_t i = 0; i < 4; ++i)
		badNanoseconds[inodeGood.size() - 4 + i] = 0xFF;
	EXPECT_FALSE(BookmarkData::decode(badNanoseconds)) << "nanoseconds past a second";
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText)
{
	// Covers each padding length, and with the bytes ff fe also the top of the alphabet: their
	// bits split into 63, 63 and 56, which gives "//4" and one padding sign.
	const std::pair<const char *, const char *> vectors[] = {
		{ "", "" },
		{ "f", "Zg==" },
		{ "fo", "Zm8=" },
		{ "foo", "Zm9v" },
		{ "foob", "Zm9vYg==" },
		{ "fooba", "Zm9vYmE=" },
		{ "foobar", "Zm9vYmFy" },
		{ "\xff\xfe", "//4=" },
	};
	for (const auto &[plain, encoded] : vectors) {
		EXPECT_EQ(Base64::encode(bytesOf(plain)), encoded);
		EXPECT_EQ(Base64::decode(encoded), bytesOf(plain)) << encoded;
	}
	// Each text breaks one rule of the canonical form: missing or misplaced padding, white space,
	// or a character of the URL-safe alphabet. "Zh==" and "Zm9=" have the right shape but leave
	// nonzero bits after the last whole byte, so they would be second spellings of "Zg==" and
	// "Zm8=".
	for (const char *bad : { "Zg", "Zh==", "Zm9=", "Z===", "====", "Zg=a", "Zm9v YmFy", "Zm9v\n", "Zm9-" })
		EXPECT_FALSE(Base64::decode(bad)) << bad;
}

TEST(StoreFile, DocumentRoundTripsInOrder)
{
	// The keys are deliberately not in alphabetical order, so a parser that sorted them would
	// fail; the second entry shows that empty data is kept.
	const StoreFile::Entries entries = { { "file:///b", { 1, 2, 3 } }, { "file:///a%20b", {} }, { "file:///c", { 0 } } };
	const auto parsed = StoreFile::parse(StoreFile::serialize(entries));
	ASSERT_TRUE(parsed);
	EXPECT_EQ(*parsed, entries);
}

TEST(StoreFile, ParsingAcceptsOnlyTheSchema)
{
	using Error = StoreFile::ReadError;
	// Builds a store document from raw JSON fragments, so a case can put a value of the wrong type
	// in any place; extra goes in after the bookmarks, inside the root object.
	const auto document = [](const std::string &version, const std::string &bookmarks,
				 const std::string &extra = "") {
		return R"({"format": "KXMediaKit bookmark store", "version": )" + version + R"(, "bookmarks": )" +
		       bookmarks + extra + "}";
	};
	struct Case {
		const char *what;
		std::string text;
		// The error parse() must give, or nothing when the text must be accepted.
		std::optional<Error> error;
	};
	// An integer version above 1 is newerVersion, even 18446744073709551615, which is 2^64 - 1 and
	// too big for a signed 64-bit integer; zero, negative, fractional and text versions are
	// malformed. The text over the size cap is a valid document followed by spaces, which JSON
	// allows, so its length alone gets it refused.
	const Case cases[] = {
		{ "empty store", document("1", "{}"), std::nullopt },
		{ "one entry", document("1", R"({"file:///x": "AQID"})"), std::nullopt },
		{ "next version", document("2", "{}"), Error::newerVersion },
		{ "version past 64 bits", document("18446744073709551615", "{}"), Error::newerVersion },
		{ "version zero", document("0", "{}"), Error::malformed },
		{ "negative version", document("-1", "{}"), Error::malformed },
		{ "fractional version", document("1.5", "{}"), Error::malformed },
		{ "version as text", document(R"("1")", "{}"), Error::malformed },
		{ "extra member", document("1", "{}", R"(, "more": 1)"), Error::malformed },
		{ "bookmarks as array", document("1", "[]"), Error::malformed },
		{ "data as number", document("1", R"({"file:///x": 5})"), Error::malformed },
		{ "data not base64", document("1", R"({"file:///x": "A"})"), Error::malformed },
		{ "key not a file URL", document("1", R"({"/x": "AQID"})"), Error::malformed },
		{ "key with another scheme", document("1", R"({"http://x/y": "AQID"})"), Error::malformed },
		{ "nested deeper than the schema", document("1", R"({"file:///x": [[["AQID"]]]})"), Error::malformed },
		{ "other format", R"({"format": "other", "version": 1, "bookmarks": {}})", Error::malformed },
		{ "missing bookmarks", R"({"format": "KXMediaKit bookmark store", "version": 1})", Error::malformed },
		{ "array root", "[1, 2]", Error::malformed },
		{ "not JSON", "bplist00\x01\x02", Error::malformed },
		{ "truncated", document("1", R"({"file:///x": "AQ)"), Error::malformed },
		{ "empty", "", Error::malformed },
		{ "over the size cap", document("1", "{}") + std::string(StoreFile::maxFileSize, ' '), Error::malformed },
	};
	for (const auto &c : cases) {
		const auto parsed = StoreFile::parse(c.text);
		if (c.error)
			EXPECT_TRUE(!parsed && parsed.error() == *c.error) << c.what;
		else
			EXPECT_TRUE(parsed) << c.what;
	}

	// The loop runs up to and including maxEntries, which makes one entry more than allowed. The
	// keys are distinct and the empty data is valid base64, so nothing but the number is wrong.
	std::string many = "{";
	for (std::size_t i = 0; i <= StoreFile::maxEntries; ++i)
		many += (i ? ",\"file:///" : "\"file:///") + std::to_string(i) + "\": \"\"";
	many += "}";
	EXPECT_FALSE(StoreFile::parse(document("1", many))) << "more entries than the cap";
}

TEST(StoreFile, WriteReplacesTheFileWithAPrivateOneAndLeavesNoTemporary)
{
	ScratchDirectory scratch;
	const auto path = scratch / ".bookmark";
	writeFile(path, "old");
	::chmod(path.c_str(), 0644);
	// write() returns its error, so false means success here and true means failure below. The old
	// file is made 0644 first to show that its mode is not carried over to the new one.
	EXPECT_FALSE(StoreFile::write(path, "new"));
	EXPECT_EQ(readFile(path), "new");
	struct stat status {};
	ASSERT_EQ(::stat(path.c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0600u);
	// The store must be the directory's one entry; a temporary file left behind would make it two.
	EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);

	// No directory to put it in: nothing is created.
	EXPECT_TRUE(StoreFile::write(scratch / "missing" / ".bookmark", "x"));
	EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST(StoreFile, ReadTellsMissingFromUnreadable)
{
	ScratchDirectory scratch;
	// The result has two layers: a missing file is a successful read that holds no content, while
	// a file that cannot be used is an error.
	const auto missing = StoreFile::read(scratch / "missing");
	ASSERT_TRUE(missing);
	EXPECT_FALSE(*missing);

	// A directory where the file should be can be opened but not read as a store.
	fs::create_directory(scratch / "dir");
	const auto directory = StoreFile::read(scratch / "dir");
	EXPECT_TRUE(!directory && directory.error() == StoreFile::ReadError::malformed);
	// A path through a plain file fails with ENOTDIR: not missing, so never overwritten.
	writeFile(scratch / "file", "x");
	const auto through = StoreFile::read(scratch / "file" / ".bookmark");
	EXPECT_TRUE(!through && through.error() == StoreFile::ReadError::unreadable);
}

// Access is a count per path: start() raises it if the directory can be reached, stop() lowers it
// but not below zero.
TEST(DirectoryAccess, CountsPerPathWithoutHoldingDescriptors)
{
	ScratchDirectory scratch;
	const auto path = scratch.path().string();
	DirectoryAccess access;
	// Taken before the first start, as the baseline for the check that two open accesses hold no
	// descriptor.
	const int descriptors = openDescriptors();

	EXPECT_FALSE(access.start((scratch / "missing").string()));
	EXPECT_EQ(access.count((scratch / "missing").string()), 0);
	access.stop(path);
	EXPECT_EQ(access.count(path), 0) << "a stop without a start does nothing";

	EXPECT_TRUE(access.start(path));
	EXPECT_TRUE(access.start(path));
	EXPECT_EQ(access.count(path), 2);
	EXPECT_EQ(openDescriptors(), descriptors);
	access.stop(path);
	EXPECT_EQ(access.count(path), 1);
	access.stop(path);
	// One stop more than there were starts. The count must stay at zero, not fall to -1, or the
	// next start would bring it to 0 instead of 1.
	access.stop(path);
	EXPECT_EQ(access.count(path), 0);
	EXPECT_TRUE(access.start(path));
	EXPECT_EQ(access.count(path), 1);
}
