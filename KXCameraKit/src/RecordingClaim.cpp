#include "RecordingClaim.h"

#include "Log.h"

#include <KXBase/UUID.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KXCameraKit {

namespace {

constexpr std::string_view logCategory = "RecordingClaim";
constexpr std::string_view claimSuffix = ".claim";

// "<UUID>.mov", as MovieFileOutput names its files.
bool isRecordingName(const std::filesystem::path &name)
{
	return name.extension() == ".mov" && KXBase::UUID::fromString(name.stem().string()).has_value();
}

} // namespace

std::filesystem::path RecordingClaim::claimPath(const std::filesystem::path &movie)
{
	return movie.parent_path() / ("." + movie.filename().string() + std::string(claimSuffix));
}

std::unique_ptr<RecordingClaim> RecordingClaim::make(const std::filesystem::path &movie)
{
	const auto path = claimPath(movie);
	// Locked under another name first: a sweep never finds the claim unlocked.
	auto pending = path;
	pending += "." + std::to_string(::getpid());
	const int descriptor = ::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (descriptor < 0) {
		Log::warning(logCategory, "cannot claim ", movie.string(), ": ", std::strerror(errno));
		return nullptr;
	}
	if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0 || ::rename(pending.c_str(), path.c_str()) != 0) {
		Log::warning(logCategory, "cannot claim ", movie.string(), ": ", std::strerror(errno));
		::unlink(pending.c_str());
		::close(descriptor);
		return nullptr;
	}
	return std::unique_ptr<RecordingClaim>(new RecordingClaim(path, descriptor));
}

RecordingClaim::~RecordingClaim()
{
	::unlink(path_.c_str());
	::close(descriptor_);
}

int RecordingClaim::sweep(const std::filesystem::path &directory)
{
	std::error_code failure;
	std::filesystem::directory_iterator entries(directory, failure);
	if (failure)
		return 0;
	int removed = 0;
	for (const auto &entry : entries) {
		const std::string name = entry.path().filename().string();
		if (name.size() <= 1 + claimSuffix.size() || name.front() != '.' || !name.ends_with(claimSuffix))
			continue;
		const int descriptor = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
		if (descriptor < 0)
			continue;
		// Held: its process records still, or hands the movie to its delegate.
		if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
			::close(descriptor);
			continue;
		}
		// Only a recording's name, and only our own claim: a claim put there by someone else never
		// makes this remove a file of ours.
		const auto movie = directory / name.substr(1, name.size() - 1 - claimSuffix.size());
		struct stat status {};
		if (!isRecordingName(movie.filename()) || ::fstat(descriptor, &status) != 0 || status.st_uid != ::geteuid()) {
			::close(descriptor);
			continue;
		}
		std::error_code ignored;
		if (std::filesystem::is_regular_file(std::filesystem::symlink_status(movie, ignored)) &&
		    std::filesystem::remove(movie, ignored)) {
			Log::info(logCategory, "removed the recording a finished process left: ", movie.string());
			++removed;
		}
		::unlink(entry.path().c_str());
		::close(descriptor);
	}
	return removed;
}

} // namespace KXCameraKit
