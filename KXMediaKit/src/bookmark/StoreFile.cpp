#include "StoreFile.h"

#include "Base64.h"

#include <KXBase/URL.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

	int get() const { return fd_; }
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

std::optional<std::string> StoreFile::write(const std::filesystem::path &path, std::string_view contents)
{
	const auto directory = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
	std::string temporary = (directory / ("." + path.filename().string() + ".XXXXXX")).string();
	// mkostemp creates the file with mode 0600, whatever the umask.
	Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
	if (file.get() < 0)
		return systemError("cannot create a temporary file beside " + path.string());
	std::optional<std::string> failure;
	if (!writeAll(file.get(), contents))
		failure = systemError("cannot write " + temporary);
	else if (::fsync(file.get()) != 0)
		failure = systemError("cannot sync " + temporary);
	else if (!file.reset())
		failure = systemError("cannot close " + temporary);
	else if (::rename(temporary.c_str(), path.c_str()) != 0)
		failure = systemError("cannot rename " + temporary + " to " + path.string());
	if (failure) {
		::unlink(temporary.c_str());
		return failure;
	}
	// The new name is durable only once its directory entry is: without this, a crash soon
	// after could bring back the old file or none.
	Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (parent.get() < 0 || ::fsync(parent.get()) != 0)
		return systemError("written, but cannot sync the directory " + directory.string());
	return std::nullopt;
}

} // namespace KXMediaKit
