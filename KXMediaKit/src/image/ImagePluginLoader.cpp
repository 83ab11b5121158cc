#include "ImagePluginLoader.h"

#include "Log.h"

#include <KXMediaKit/Version.h>

#include <chrono>
#include <dlfcn.h>
#include <filesystem>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "ImagePluginLoader";

struct Loaded {
	const ImagePlugin::Table *table = nullptr;
	std::string failure;
};

/// Where the plugin lies: in a directory of its own beside this library, wherever that is
/// (the build tree, a moved install, the system's library directory).
std::optional<std::filesystem::path> pluginPath()
{
	Dl_info info{};
	if (::dladdr(reinterpret_cast<void *>(&pluginPath), &info) == 0 || !info.dli_fname || !*info.dli_fname)
		return std::nullopt;
	return std::filesystem::path(info.dli_fname).parent_path() / KX_IMAGE_CODECS_PLUGIN;
}

Loaded load()
{
	const auto started = std::chrono::steady_clock::now();
	const auto path = pluginPath();
	if (!path)
		return { nullptr, "the image codecs plugin cannot be found: the media library's own path is unknown" };
	// Never closed: the image library keeps process-wide state and threads of its own.
	void *handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle)
		return { nullptr, std::string("the image codecs plugin cannot be opened: ") + ::dlerror() };
	const auto entry = reinterpret_cast<ImagePlugin::EntryPoint>(::dlsym(handle, ImagePlugin::entryPointName));
	if (!entry)
		return { nullptr, "the image codecs plugin " + path->string() + " has no entry point" };
	const ImagePlugin::Table *table = entry(KXMEDIAKIT_VERSION_STRING);
	if (!table)
		return { nullptr, "the image codecs plugin " + path->string() + " was built for another version of the media library" };
	const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
	Log::info(logCategory, "opened ", path->string(), " in ", elapsed.count(), " ms");
	return { table, {} };
}

const Loaded &loaded()
{
	static const Loaded result = [] {
		Loaded attempt = load();
		if (!attempt.table)
			Log::error(logCategory, attempt.failure);
		return attempt;
	}();
	return result;
}

} // namespace

/// Any thread.
KXBase::Result<const ImagePlugin::Table *, std::string> imagePlugin()
{
	const Loaded &result = loaded();
	if (!result.table)
		return KXBase::Failure(result.failure);
	return result.table;
}

} // namespace KXMediaKit
