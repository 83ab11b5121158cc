#pragma once

#include <KXCameraKit/Export.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KXCameraKit {

/// The camera library's own store of control profiles: for each camera, keyed on its stable
/// unique identifier, the control values the application set, in the order it set them. A
/// CameraUtil applies a camera's profile every time it opens it, so the settings survive a
/// replug and a restart. One small text file; every change rewrites it whole (written beside
/// it, then renamed over it, so a crash leaves the old file or the new one). Any thread; the
/// file is read on every query, so several processes may share it.
class KXCAMERAKIT_EXPORT ControlProfileStore
{
public:
	using Profile = std::vector<std::pair<std::string, double>>;

	/// $XDG_CONFIG_HOME/KXCameraKit/control-profiles.ini, with ~/.config where the variable is
	/// unset or not an absolute path.
	static std::filesystem::path defaultFile();

	/// The store in defaultFile().
	ControlProfileStore();
	/// The store in that file (made, with its folder, on the first change).
	explicit ControlProfileStore(std::filesystem::path file);

	const std::filesystem::path &file() const { return file_; }
	/// The camera's profile; empty when it has none or the file cannot be read.
	Profile profile(const std::string &uniqueID) const;
	/// Records one value in the camera's profile (a value set before moves to the end). False
	/// when the file cannot be written.
	bool setValue(const std::string &uniqueID, const std::string &name, double value);
	/// Forgets the camera's profile. False when the file cannot be written.
	bool removeProfile(const std::string &uniqueID);

private:
	std::filesystem::path file_;
};

} // namespace KXCameraKit
