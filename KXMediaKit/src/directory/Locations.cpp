/*
 * Works out where the application keeps its data and where a temporary item can go, from
 * environment variables first and fixed fallbacks after. The support directory is a base directory
 * joined with the application name, and is created on each request. That name is either the
 * override, shared between threads under a mutex, or the running program's own. An override
 * therefore has to be set before the first request to affect every path handed out.
 */
#include <KXMediaKit/Locations.h>

#include "Log.h"
#include "PathComponent.h"

#include <KXBase/UUID.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "Locations";

std::mutex nameMutex;
std::string applicationNameOverride;

// An empty or relative value counts as unset, so the caller's fallback applies.
std::optional<std::filesystem::path> absoluteVariable(const char *name)
{
	const char *value = std::getenv(name);
	if (!value || value[0] != '/')
		return std::nullopt;
	return std::filesystem::path(value);
}

std::optional<std::filesystem::path> passwordHome()
{
	long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
	// sysconf gives -1 when it has no limit to report, hence the fixed size.
	std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
	struct passwd entry {};
	struct passwd *result = nullptr;
	if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result ||
	    !result->pw_dir || result->pw_dir[0] != '/')
		return std::nullopt;
	// The path copies the text, which lives in the local buffer.
	return std::filesystem::path(result->pw_dir);
}

/// Creates the directory and its missing parents with mode 0700 (the data below is the user's
/// alone, and XDG asks for 0700 for the directories it makes).
bool makeDirectories(const std::filesystem::path &directory)
{
	std::filesystem::path partial;
	for (const auto &component : directory) {
		partial /= component;
		// For /a/b this tries /, /a, then /a/b; those already there give EEXIST and are passed
		// over.
		if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
			return false;
	}
	// EEXIST also comes back for a plain file, so the end result is checked.
	struct stat status {};
	return ::stat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

std::string applicationName()
{
	{
		std::lock_guard lock(nameMutex);
		if (!applicationNameOverride.empty())
			return applicationNameOverride;
	}
	const std::string_view program = program_invocation_short_name;
	return isOnePathComponent(program) ? std::string(program) : std::string("KXMediaKit");
}

bool setApplicationName(std::string_view name)
{
	// An empty name is refused too, so an override once set can be replaced but not cleared.
	if (!isOnePathComponent(name))
		return false;
	std::lock_guard lock(nameMutex);
	applicationNameOverride = name;
	return true;
}

std::optional<KXBase::URL> supportDirectory()
{
	std::optional<std::filesystem::path> base = absoluteVariable("XDG_DATA_HOME");
	if (!base) {
		auto home = absoluteVariable("HOME");
		if (!home)
			home = passwordHome();
		if (!home) {
			Log::error(logCategory, "no home directory: neither XDG_DATA_HOME, HOME nor a password entry");
			return std::nullopt;
		}
		base = *home / ".local" / "share";
	}
	const auto directory = *base / applicationName();
	// A failure here is only logged: a returned URL does not prove that the directory exists.
	if (!makeDirectories(directory))
		Log::error(logCategory, "cannot create ", directory.string(), ": ", std::strerror(errno));
	return KXBase::URL::fileURL(directory);
}

KXBase::URL tempURL()
{
	const auto directory = absoluteVariable("TMPDIR").value_or("/tmp");
	// Only a fresh path is made up; nothing is created on disk.
	return KXBase::URL::fileURL(directory / KXBase::UUID().uuidString());
}

} // namespace KXMediaKit
