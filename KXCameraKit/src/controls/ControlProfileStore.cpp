#include <KXCameraKit/ControlProfileStore.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <memory>

namespace KXCameraKit {

namespace {

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>;

/// A group name from a unique identifier, which carries outside input (a PipeWire node's name):
/// everything but plain ASCII letters, digits and a few marks is written as %XX, so '[', ']' and
/// line breaks cannot end the group's header.
std::string groupOf(const std::string &uniqueID)
{
	static constexpr char digits[] = "0123456789ABCDEF";
	std::string group;
	for (const unsigned char c : uniqueID) {
		const bool plain = g_ascii_isalnum(c) || c == ':' || c == '.' || c == '_' || c == '-' || c == '/' || c == '#' ||
				   c == '@' || c == ' ';
		if (plain) {
			group += static_cast<char>(c);
		} else {
			group += '%';
			group += digits[c >> 4];
			group += digits[c & 0xf];
		}
	}
	return group;
}

/// Control names are plain: a name that is not could not be read back as the same key.
bool isPlainName(const std::string &name)
{
	if (name.empty() || name.size() > 128)
		return false;
	for (const unsigned char c : name)
		if (!g_ascii_isalnum(c) && c != '_' && c != '-')
			return false;
	return true;
}

KeyFile load(const std::filesystem::path &file)
{
	KeyFile keys(g_key_file_new(), &g_key_file_free);
	// A file that is missing or damaged is an empty store; the next change writes a sound one.
	g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
	return keys;
}

bool save(const std::filesystem::path &file, GKeyFile *keys)
{
	if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0)
		return false;
	gsize length = 0;
	gchar *text = g_key_file_to_data(keys, &length, nullptr);
	// Written beside the file and renamed over it.
	const bool written = g_file_set_contents(file.c_str(), text, static_cast<gssize>(length), nullptr);
	g_free(text);
	return written;
}

} // namespace

/// Any thread.
std::filesystem::path ControlProfileStore::defaultFile()
{
	std::filesystem::path base;
	if (const char *config = std::getenv("XDG_CONFIG_HOME"); config && std::filesystem::path(config).is_absolute())
		base = config;
	else if (const char *home = std::getenv("HOME"); home && *home)
		base = std::filesystem::path(home) / ".config";
	else
		base = std::filesystem::path(g_get_home_dir()) / ".config";
	return base / "KXCameraKit" / "control-profiles.ini";
}

ControlProfileStore::ControlProfileStore() : file_(defaultFile()) {}

ControlProfileStore::ControlProfileStore(std::filesystem::path file) : file_(std::move(file)) {}

/// Any thread.
ControlProfileStore::Profile ControlProfileStore::profile(const std::string &uniqueID) const
{
	Profile profile;
	auto keys = load(file_);
	const std::string group = groupOf(uniqueID);
	gsize count = 0;
	gchar **names = g_key_file_get_keys(keys.get(), group.c_str(), &count, nullptr);
	for (gsize i = 0; names && i < count; ++i) {
		GError *error = nullptr;
		const double value = g_key_file_get_double(keys.get(), group.c_str(), names[i], &error);
		if (error) {
			g_error_free(error);
			continue;
		}
		if (isPlainName(names[i]))
			profile.emplace_back(names[i], value);
	}
	g_strfreev(names);
	return profile;
}

/// Any thread.
bool ControlProfileStore::setValue(const std::string &uniqueID, const std::string &name, double value)
{
	if (!isPlainName(name))
		return false;
	auto keys = load(file_);
	const std::string group = groupOf(uniqueID);
	g_key_file_remove_key(keys.get(), group.c_str(), name.c_str(), nullptr);
	g_key_file_set_double(keys.get(), group.c_str(), name.c_str(), value);
	return save(file_, keys.get());
}

/// Any thread.
bool ControlProfileStore::removeProfile(const std::string &uniqueID)
{
	auto keys = load(file_);
	if (!g_key_file_remove_group(keys.get(), groupOf(uniqueID).c_str(), nullptr))
		return true;
	return save(file_, keys.get());
}

} // namespace KXCameraKit
