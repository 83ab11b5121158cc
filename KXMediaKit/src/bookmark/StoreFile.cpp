#include "StoreFile.h"

#include "Base64.h"
#include "files/FilePlacement.h"

#include <KXBase/URL.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace KXMediaKit {

namespace {

using Json = nlohmann::ordered_json;
using KXBase::Failure;

/// Closes a descriptor when it goes out of scope.
class Descriptor
{
public:
	explicit Descriptor(int fd) : fd_(fd) {}
	~Descriptor() { reset(); }
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;

	Descriptor(Descriptor &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	Descriptor &operator=(Descriptor &&other) noexcept
	{
		reset();
		fd_ = std::exchange(other.fd_, -1);
		return *this;
	}

	int get() const { return fd_; }
	/// Gives up ownership without closing.
	[[nodiscard]] int release() { return std::exchange(fd_, -1); }
	/// Closes now; false when close reports an error (a write the kernel could not finish).
	bool reset()
	{
		const int fd = std::exchange(fd_, -1);
		return fd < 0 || ::close(fd) == 0;
	}

private:
	int fd_;
};

std::string systemError(std::string_view what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

bool writeAll(int fd, std::string_view contents)
{
	while (!contents.empty()) {
		const ssize_t written = ::write(fd, contents.data(), contents.size());
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		contents.remove_prefix(std::size_t(written));
	}
	return true;
}

} // namespace

KXBase::Result<StoreFile::Entries, StoreFile::ReadError> StoreFile::parse(std::string_view text)
{
	if (text.size() > maxFileSize)
		return Failure(ReadError::malformed);
	// The schema is two levels deep; anything deeper is dropped as it is read, so a deeply
	// nested document costs no memory before it is refused.
	const auto document = Json::parse(
		text, [](int depth, Json::parse_event_t, Json &) { return depth <= 2; }, false);
	if (!document.is_object() || document.size() != 3 || !document.contains("format") ||
	    !document.contains("version") || !document.contains("bookmarks"))
		return Failure(ReadError::malformed);
	const auto &formatValue = document.at("format");
	const auto &versionValue = document.at("version");
	const auto &bookmarks = document.at("bookmarks");
	if (!formatValue.is_string() || formatValue.get_ref<const std::string &>() != format ||
	    !versionValue.is_number_integer())
		return Failure(ReadError::malformed);
	// A version too large for an integer is still a later one.
	if (versionValue.is_number_unsigned() ? versionValue.get<std::uint64_t>() > std::uint64_t(version)
					      : versionValue.get<std::int64_t>() > version)
		return Failure(ReadError::newerVersion);
	if (versionValue.get<std::int64_t>() != version || !bookmarks.is_object() || bookmarks.size() > maxEntries)
		return Failure(ReadError::malformed);

	Entries entries;
	for (const auto &[key, value] : bookmarks.items()) {
		if (key.size() > maxKeyLength || !KXBase::URL::fromString(key) || !value.is_string())
			return Failure(ReadError::malformed);
		const auto &encoded = value.get_ref<const std::string &>();
		if (encoded.size() > (maxDataLength + 2) / 3 * 4)
			return Failure(ReadError::malformed);
		auto data = Base64::decode(encoded);
		if (!data)
			return Failure(ReadError::malformed);
		entries.emplace_back(key, std::move(*data));
	}
	return entries;
}

std::string StoreFile::serialize(const Entries &entries)
{
	Json bookmarks = Json::object();
	for (const auto &[key, data] : entries)
		bookmarks[key] = Base64::encode(data);
	Json document = { { "format", format }, { "version", version }, { "bookmarks", std::move(bookmarks) } };
	return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

KXBase::Result<std::optional<StoreFile::Entries>, StoreFile::ReadError>
StoreFile::read(const std::filesystem::path &path)
{
	Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
	if (file.get() < 0) {
		if (errno == ENOENT)
			return std::optional<Entries>();
		return Failure(ReadError::unreadable);
	}
	struct stat status {};
	if (::fstat(file.get(), &status) != 0)
		return Failure(ReadError::unreadable);
	if (!S_ISREG(status.st_mode) || std::size_t(status.st_size) > maxFileSize)
		return Failure(ReadError::malformed);
	// Read to the cap and one byte past it: the file may grow between fstat and read.
	std::string text(maxFileSize + 1, '\0');
	std::size_t length = 0;
	while (length < text.size()) {
		const ssize_t got = ::read(file.get(), text.data() + length, text.size() - length);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return Failure(ReadError::unreadable);
		if (got == 0)
			break;
		length += std::size_t(got);
	}
	text.resize(length);
	auto entries = parse(text);
	if (!entries)
		return Failure(entries.error());
	return std::optional<Entries>(std::move(*entries));
}

namespace {

constexpr std::size_t temporarySuffixLength = 6;
// A chain of links longer than the kernel follows is no store.
constexpr int maximumLinkDepth = 40;

std::filesystem::path directoryOf(const std::filesystem::path &path)
{
	return path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
}

// ".<name>.XXXXXX" beside the store, the name mkostemp gives.
std::string temporaryPrefix(const std::filesystem::path &path)
{
	return "." + path.filename().string() + ".";
}

/// A new file with the content, synced, in the directory of `path`: unnamed (O_TMPFILE) where the
/// file system allows, else under a temporary name (`name` then holds its path).
struct Temporary {
	Descriptor file{ -1 };
	std::string name;
};

std::optional<std::string> writeTemporary(const std::filesystem::path &path, std::string_view contents,
					  Temporary &temporary)
{
	const auto directory = directoryOf(path);
	temporary.file = Descriptor(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
	if (temporary.file.get() < 0) {
		if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
			return systemError("cannot create a temporary file beside " + path.string());
		temporary.name = (directory / (temporaryPrefix(path) + "XXXXXX")).string();
		// mkostemp creates the file with mode 0600, whatever the umask.
		temporary.file = Descriptor(::mkostemp(temporary.name.data(), O_CLOEXEC));
		if (temporary.file.get() < 0) {
			temporary.name.clear();
			return systemError("cannot create a temporary file beside " + path.string());
		}
	} else if (::fchmod(temporary.file.get(), 0600) != 0) {
		return systemError("cannot set the mode of a temporary file beside " + path.string());
	}
	if (!writeAll(temporary.file.get(), contents))
		return systemError("cannot write a temporary file beside " + path.string());
	if (::fsync(temporary.file.get()) != 0)
		return systemError("cannot sync a temporary file beside " + path.string());
	return std::nullopt;
}

/// Creates an empty store at `path` unless something is there; EEXIST counts as done.
std::optional<std::string> createEmpty(const std::filesystem::path &path)
{
	Temporary temporary;
	auto failure = writeTemporary(path, StoreFile::serialize({}), temporary);
	if (!failure) {
		int linked = temporary.name.empty() ? linkUnnamedFile(temporary.file.get(), AT_FDCWD, path.c_str())
						    : ::link(temporary.name.c_str(), path.c_str());
		if (linked != 0 && (errno == EPERM || errno == EOPNOTSUPP) && !temporary.name.empty() &&
		    (linked = renameWhenFree(AT_FDCWD, temporary.name.c_str(), path.c_str())) == 0)
			temporary.name.clear();
		if (linked != 0 && errno != EEXIST)
			failure = systemError("cannot create " + path.string());
	}
	if (!temporary.name.empty())
		::unlink(temporary.name.c_str());
	return failure;
}

} // namespace

std::filesystem::path StoreFile::resolveLinks(const std::filesystem::path &path)
{
	std::filesystem::path resolved = path;
	for (int depth = 0; depth < maximumLinkDepth; ++depth) {
		std::error_code error;
		const auto target = std::filesystem::read_symlink(resolved, error);
		if (error)
			return resolved;
		resolved = target.is_absolute() ? target : directoryOf(resolved) / target;
	}
	return resolved;
}

std::optional<std::string> StoreFile::write(const std::filesystem::path &path, std::string_view contents)
{
	const auto target = resolveLinks(path);
	const auto directory = directoryOf(target);
	Temporary temporary;
	std::optional<std::string> failure = writeTemporary(target, contents, temporary);
	// An unnamed file gets a name only for the rename, the one step that replaces a file.
	for (int attempt = 0; !failure && temporary.name.empty() && attempt < 100; ++attempt) {
		const auto name = (directory / (temporaryPrefix(target) + randomNameSuffix(temporarySuffixLength))).string();
		if (linkUnnamedFile(temporary.file.get(), AT_FDCWD, name.c_str()) == 0)
			temporary.name = name;
		else if (errno != EEXIST)
			failure = systemError("cannot name a temporary file beside " + target.string());
	}
	if (!failure && temporary.name.empty())
		failure = "no free temporary name beside " + target.string();
	if (!failure && !temporary.file.reset())
		failure = systemError("cannot close " + temporary.name);
	if (!failure && ::rename(temporary.name.c_str(), target.c_str()) != 0)
		failure = systemError("cannot rename " + temporary.name + " to " + target.string());
	if (failure) {
		if (!temporary.name.empty())
			::unlink(temporary.name.c_str());
		return failure;
	}
	// The new name is durable only once its directory entry is: without this, a crash soon
	// after could bring back the old file or none.
	Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (parent.get() < 0 || ::fsync(parent.get()) != 0)
		return systemError("written, but cannot sync the directory " + directory.string());
	return std::nullopt;
}

StoreFile::Lock::Lock(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}

StoreFile::Lock::Lock(Lock &&other) noexcept
	: descriptor_(std::exchange(other.descriptor_, -1)), path_(std::move(other.path_))
{
}

StoreFile::Lock::~Lock()
{
	// Closing the last descriptor of the open file releases the flock.
	if (descriptor_ >= 0)
		::close(descriptor_);
}

KXBase::Result<StoreFile::Lock, std::string> StoreFile::lock(const std::filesystem::path &path)
{
	const auto target = resolveLinks(path);
	// A writer renames a new file over the one locked; who waited on the old one tries again.
	for (int attempt = 0; attempt < 1000; ++attempt) {
		Descriptor file(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
		if (file.get() < 0) {
			if (errno != ENOENT)
				return Failure(systemError("cannot open " + target.string()));
			if (auto failure = createEmpty(target))
				return Failure(std::move(*failure));
			continue;
		}
		int locked;
		while ((locked = ::flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
		}
		if (locked != 0)
			return Failure(systemError("cannot lock " + target.string()));
		struct stat held {
		}, current{};
		if (::fstat(file.get(), &held) != 0)
			return Failure(systemError("cannot look at " + target.string()));
		if (::stat(target.c_str(), &current) == 0 && held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
			return Lock(file.release(), target);
		}
	}
	return Failure("the store " + target.string() + " keeps being replaced");
}

void StoreFile::removeStaleTemporaries(const Lock &lock)
{
	const std::string prefix = temporaryPrefix(lock.path());
	std::error_code error;
	for (const auto &entry : std::filesystem::directory_iterator(directoryOf(lock.path()), error)) {
		const std::string name = entry.path().filename().string();
		if (name.size() != prefix.size() + temporarySuffixLength || !name.starts_with(prefix) ||
		    !std::ranges::all_of(name.substr(prefix.size()), [](unsigned char c) { return std::isalnum(c); }))
			continue;
		std::error_code ignored;
		if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored))
			std::filesystem::remove(entry.path(), ignored);
	}
}

} // namespace KXMediaKit
