#include "FilePlacement.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <random>
#include <stdio.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace KXMediaKit {

namespace {

// Enough for any burst of saves within one name; past it the directory is not a place to save in.
constexpr int maximumNumber = 9999;
// A hidden name keeps at most this much of the destination's name, so it stays within NAME_MAX.
constexpr std::size_t hiddenNameStemLimit = 200;
constexpr std::size_t copyChunk = std::size_t(1) << 20;
// On ext4 with little free memory a single write() of 2 MiB or more costs ten times what the same
// bytes cost in pieces of 1 MiB (a 4K PNG: 34 ms against 3 ms).
constexpr std::size_t largestWrite = std::size_t(1) << 20;

std::error_code lastError()
{
	return std::error_code(errno, std::generic_category());
}

std::error_code errorCode(int value)
{
	return std::error_code(value, std::generic_category());
}

constexpr std::string_view suffixAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t randomSuffixLength = 8;
// An empty pending file younger than this may belong to a writer between creating and locking it.
constexpr auto staleEmptyFileAge = std::chrono::minutes(1);

// The n-th name tried: the wanted one, then the number before the last extension. A leading dot
// does not start an extension (".profile" becomes ".profile-1").
std::string candidateName(const std::string &wanted, int number)
{
	if (number == 0)
		return wanted;
	const std::size_t dot = wanted.rfind('.');
	const bool hasExtension = dot != std::string::npos && dot != 0;
	const std::string stem = hasExtension ? wanted.substr(0, dot) : wanted;
	const std::string extension = hasExtension ? wanted.substr(dot) : std::string();
	return stem + "-" + std::to_string(number) + extension;
}

bool isUsableName(const std::string &name)
{
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool unnamedFilesUnsupported(int error)
{
	// Older kernels and file systems without O_TMPFILE answer with one of these.
	return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

bool renameFlagUnsupported(int error)
{
	return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

std::error_code copyByReading(int source, int target)
{
	std::vector<char> buffer(copyChunk);
	for (;;) {
		const ssize_t got = ::read(source, buffer.data(), buffer.size());
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return lastError();
		}
		if (got == 0)
			return {};
		const auto *bytes = reinterpret_cast<const std::uint8_t *>(buffer.data());
		if (const std::error_code error = writeFully(target, { bytes, std::size_t(got) }))
			return error;
	}
}

class Descriptor
{
public:
	explicit Descriptor(int fd) : fd_(fd) {}
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;
	~Descriptor()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

} // namespace

/// Any thread. Opens the directory once, so every later step works in the same directory even if
/// it is renamed meanwhile.
KXBase::Result<PendingFile, std::error_code> PendingFile::create(const std::filesystem::path &destination,
								 Storage storage)
{
	PendingFile file;
	file.destination_ = destination;
	if (!isUsableName(destination.filename().string()))
		return KXBase::Failure(errorCode(EINVAL));
	const std::filesystem::path directory = destination.has_parent_path() ? destination.parent_path()
									      : std::filesystem::path(".");
	file.directory_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (file.directory_ < 0)
		return KXBase::Failure(lastError());

	// The kernel applies the umask (and any default ACL) to the mode given here.
	file.descriptor_ = ::openat(file.directory_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
	if (file.descriptor_ >= 0) {
		if (storage == Storage::preferUnnamed || ::access(file.reopenPath().c_str(), R_OK | W_OK) == 0)
			return file;
		::close(std::exchange(file.descriptor_, -1));
	} else if (!unnamedFilesUnsupported(errno)) {
		return KXBase::Failure(lastError());
	}

	// The hidden name keeps the extension, for writers that choose what to write by the name.
	const std::string wanted = destination.filename().string();
	const std::size_t dot = wanted.rfind('.');
	const bool hasExtension = dot != std::string::npos && dot != 0;
	std::string stem = hasExtension ? wanted.substr(0, dot) : wanted;
	const std::string extension = hasExtension ? wanted.substr(dot) : std::string(".part");
	if (stem.size() > hiddenNameStemLimit)
		stem.resize(hiddenNameStemLimit);
	for (int attempt = 0; attempt < 100; ++attempt) {
		std::string name = "." + stem + "." + randomNameSuffix(randomSuffixLength) + extension.substr(0, hiddenNameStemLimit);
		file.descriptor_ = ::openat(file.directory_, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
		if (file.descriptor_ >= 0) {
			file.temporaryName_ = std::move(name);
			file.temporaryPath_ = directory / file.temporaryName_;
			// Held until the file is placed or removed: it tells a live writer's file from a
			// killed one's. Where the file system refuses locks, a sweep cannot take one either
			// and leaves the file.
			::flock(file.descriptor_, LOCK_EX | LOCK_NB);
			return file;
		}
		if (errno != EEXIST)
			return KXBase::Failure(lastError());
	}
	return KXBase::Failure(errorCode(EEXIST));
}

PendingFile::PendingFile(PendingFile &&other) noexcept
	: directory_(std::exchange(other.directory_, -1)),
	  descriptor_(std::exchange(other.descriptor_, -1)),
	  destination_(std::move(other.destination_)),
	  temporaryPath_(std::move(other.temporaryPath_)),
	  temporaryName_(std::move(other.temporaryName_))
{
	other.temporaryName_.clear();
	other.temporaryPath_.clear();
}

PendingFile &PendingFile::operator=(PendingFile &&other) noexcept
{
	if (this != &other) {
		discard();
		directory_ = std::exchange(other.directory_, -1);
		descriptor_ = std::exchange(other.descriptor_, -1);
		destination_ = std::move(other.destination_);
		temporaryPath_ = std::move(other.temporaryPath_);
		temporaryName_ = std::move(other.temporaryName_);
		other.temporaryName_.clear();
		other.temporaryPath_.clear();
	}
	return *this;
}

PendingFile::~PendingFile()
{
	discard();
}

void PendingFile::discard() noexcept
{
	if (!temporaryName_.empty())
		::unlinkat(directory_, temporaryName_.c_str(), 0);
	temporaryName_.clear();
	temporaryPath_.clear();
	if (descriptor_ >= 0)
		::close(std::exchange(descriptor_, -1));
	if (directory_ >= 0)
		::close(std::exchange(directory_, -1));
}

std::filesystem::path PendingFile::reopenPath() const
{
	if (!temporaryPath_.empty())
		return temporaryPath_;
	return "/proc/self/fd/" + std::to_string(descriptor_);
}

/// The owner's thread.
std::error_code PendingFile::write(std::span<const std::uint8_t> bytes)
{
	return writeFully(descriptor_, bytes);
}

/// The owner's thread. The kernel copies within the file system where it can; other pairs of
/// files fall back to reading and writing.
std::error_code PendingFile::copyFrom(int sourceDescriptor)
{
	bool copiedAny = false;
	for (;;) {
		const ssize_t copied = ::copy_file_range(sourceDescriptor, nullptr, descriptor_, nullptr, copyChunk * 64, 0);
		if (copied == 0)
			return {};
		if (copied > 0) {
			copiedAny = true;
			continue;
		}
		if (errno == EINTR)
			continue;
		if (!copiedAny && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
			return copyByReading(sourceDescriptor, descriptor_);
		return lastError();
	}
}

// Links the pending content in under one name, failing with EEXIST when the name is taken.
std::error_code PendingFile::link(const std::string &name) const
{
	if (temporaryName_.empty())
		return linkUnnamedFile(descriptor_, directory_, name.c_str()) == 0 ? std::error_code() : lastError();
	if (::renameat2(directory_, temporaryName_.c_str(), directory_, name.c_str(), RENAME_NOREPLACE) == 0)
		return {};
	if (!renameFlagUnsupported(errno))
		return lastError();
	// A file system without the no-replace rename: a hard link fails just as safely on a taken name.
	if (::linkat(directory_, temporaryName_.c_str(), directory_, name.c_str(), 0) == 0) {
		::unlinkat(directory_, temporaryName_.c_str(), 0);
		return {};
	}
	if (errno != EPERM && errno != EOPNOTSUPP)
		return lastError();
	return renameWhenFree(directory_, temporaryName_.c_str(), name.c_str()) == 0 ? std::error_code() : lastError();
}

/// The owner's thread.
KXBase::Result<std::filesystem::path, std::error_code> PendingFile::place(NameConflict conflict)
{
	if (descriptor_ < 0)
		return KXBase::Failure(errorCode(EBADF));
	const std::string wanted = destination_.filename().string();
	const int lastNumber = conflict == NameConflict::appendNumber ? maximumNumber : 0;
	for (int number = 0; number <= lastNumber; ++number) {
		const std::string name = candidateName(wanted, number);
		const std::error_code error = link(name);
		if (error == std::errc::file_exists)
			continue;
		if (error)
			return KXBase::Failure(error);
		temporaryName_.clear();
		temporaryPath_.clear();
		discard();
		return destination_.parent_path() / name;
	}
	return KXBase::Failure(errorCode(EEXIST));
}

namespace {

// ".<stem>.<8 letters or digits>.<extension>", as create() names a pending file; the extension
// (without its dot) when the name is one.
std::optional<std::string_view> pendingFileExtension(std::string_view name)
{
	const std::size_t lastDot = name.rfind('.');
	if (name.size() < 2 || name.front() != '.' || lastDot == std::string_view::npos || lastDot == name.size() - 1 ||
	    lastDot < randomSuffixLength + 3)
		return std::nullopt;
	const std::size_t suffix = lastDot - randomSuffixLength;
	if (name[suffix - 1] != '.' ||
	    name.substr(suffix, randomSuffixLength).find_first_not_of(suffixAlphabet) != std::string_view::npos)
		return std::nullopt;
	return name.substr(lastDot + 1);
}

} // namespace

std::string randomNameSuffix(std::size_t length)
{
	thread_local std::mt19937_64 generator{ std::random_device{}() };
	std::uniform_int_distribution<std::size_t> pick(0, suffixAlphabet.size() - 1);
	std::string suffix(length, 'x');
	for (char &c : suffix)
		c = suffixAlphabet[pick(generator)];
	return suffix;
}

int linkUnnamedFile(int descriptor, int directory, const char *name)
{
	// Linking through /proc needs no privilege; AT_EMPTY_PATH is the way where /proc is missing.
	const std::string procPath = "/proc/self/fd/" + std::to_string(descriptor);
	if (::linkat(AT_FDCWD, procPath.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0)
		return 0;
	if (errno == EEXIST)
		return -1;
	return ::linkat(descriptor, "", directory, name, AT_EMPTY_PATH);
}

int renameWhenFree(int directory, const char *from, const char *to)
{
	struct stat taken {};
	if (::fstatat(directory, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
		errno = EEXIST;
		return -1;
	}
	if (errno != ENOENT)
		return -1;
	return ::renameat(directory, from, directory, to);
}

/// Any thread.
void removeStalePendingFiles(const std::filesystem::path &directoryPath,
			     const std::function<bool(std::string_view extension)> &ours)
{
	const Descriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (directory.get() < 0)
		return;
	std::vector<std::string> candidates;
	std::error_code error;
	for (const auto &entry : std::filesystem::directory_iterator(directoryPath, error)) {
		std::string name = entry.path().filename().string();
		const auto extension = pendingFileExtension(name);
		if (extension && ours(*extension))
			candidates.push_back(std::move(name));
	}
	const auto now = std::chrono::system_clock::now();
	for (const std::string &name : candidates) {
		const Descriptor file(::openat(directory.get(), name.c_str(),
					       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
		struct stat status {};
		if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
			continue;
		// A live writer holds the lock; so does a sweep in another process.
		if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
			continue;
		const auto modified = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
		if (status.st_size == 0 && now - modified < staleEmptyFileAge)
			continue;
		struct stat named {};
		if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
		    named.st_dev == status.st_dev && named.st_ino == status.st_ino)
			::unlinkat(directory.get(), name.c_str(), 0);
	}
}

/// Any thread.
std::error_code writeFully(int descriptor, std::span<const std::uint8_t> bytes)
{
	while (!bytes.empty()) {
		const ssize_t put = ::write(descriptor, bytes.data(), std::min(bytes.size(), largestWrite));
		if (put < 0) {
			if (errno == EINTR)
				continue;
			return lastError();
		}
		// Only a device that takes nothing answers 0; trying again would never end.
		if (put == 0)
			return errorCode(EIO);
		bytes = bytes.subspan(std::size_t(put));
	}
	return {};
}

KXBase::Result<std::filesystem::path, std::error_code> placeData(const std::filesystem::path &destination,
								 std::span<const std::uint8_t> bytes,
								 NameConflict conflict)
{
	auto file = PendingFile::create(destination);
	if (!file)
		return KXBase::Failure(file.error());
	if (const std::error_code error = file->write(bytes))
		return KXBase::Failure(error);
	return file->place(conflict);
}

KXBase::Result<std::filesystem::path, std::error_code> placeCopy(const std::filesystem::path &source,
								 const std::filesystem::path &destination,
								 NameConflict conflict)
{
	const Descriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
	if (input.get() < 0)
		return KXBase::Failure(lastError());
	struct stat status {};
	if (::fstat(input.get(), &status) != 0)
		return KXBase::Failure(lastError());
	// A directory, fifo or device under a movie's name is not something to copy.
	if (!S_ISREG(status.st_mode))
		return KXBase::Failure(errorCode(EINVAL));
	auto file = PendingFile::create(destination);
	if (!file)
		return KXBase::Failure(file.error());
	if (const std::error_code error = file->copyFrom(input.get()))
		return KXBase::Failure(error);
	return file->place(conflict);
}

} // namespace KXMediaKit
