/*
 * Prints one line to stderr with the source file's directories stripped, then aborts.
 */
#include <KXBase/Fatal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace KXBase {

void fatalError(std::string_view file, int line, std::string_view operation, std::string_view message)
{
	auto fileName = std::filesystem::path(file).filename().string();
	// Explicit lengths are needed because a string_view may lack a terminator.
	std::fprintf(stderr, "Fatal error: %s:%d [%.*s] %.*s\n", fileName.c_str(), line,
		     static_cast<int>(operation.size()), operation.data(), static_cast<int>(message.size()),
		     message.data());
	std::fflush(stderr);
	std::abort();
}

} // namespace KXBase
