// Reads arbitrary bytes as the control profile store's file (a file on disk anyone may have
// edited). Every name read back is plain, and a value set afterwards reads back as set.
#include "FuzzCheck.h"

#include <KXCameraKit/ControlProfileStore.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

bool isPlain(const std::string &name)
{
	for (const char c : name)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
			return false;
	return !name.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// One file for the run, removed when it ends.
	static const struct ScratchFile {
		std::filesystem::path path =
			std::filesystem::temp_directory_path() / ("kx-profile-fuzz-" + std::to_string(::getpid()) + ".ini");
		~ScratchFile()
		{
			std::error_code ignored;
			std::filesystem::remove(path, ignored);
		}
	} scratch;
	const std::filesystem::path &file = scratch.path;
	if (std::FILE *out = std::fopen(file.c_str(), "wb")) {
		std::fwrite(data, 1, size, out);
		std::fclose(out);
	}
	KXCameraKit::ControlProfileStore store(file);
	for (const char *id : { "bus:usb-1", "node:cam", "node:cam]\n[x", "path:/dev/video0" })
		for (const auto &[name, value] : store.profile(id))
			fuzzCheck(isPlain(name));
	if (store.setValue("node:cam", "gain", 7)) {
		const auto profile = store.profile("node:cam");
		fuzzCheck(!profile.empty() && profile.back().first == "gain" && profile.back().second == 7);
	}
	return 0;
}
