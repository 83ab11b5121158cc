#pragma once

#include <KXCameraKit/CameraControl.h>
#include <KXCameraKit/ControlProfileStore.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace KXCameraKit::Testing {

/// A private folder for a profile store, gone with the test.
struct ProfileFolder {
	ProfileFolder()
	{
		char pattern[] = "/tmp/kx-profiles-XXXXXX";
		if (::mkdtemp(pattern))
			path = pattern;
	}
	~ProfileFolder()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path, ignored);
	}
	ControlProfileStore store() const { return ControlProfileStore(path / "profiles.ini"); }
	std::filesystem::path path;
};

/// The control of that name in the list, or null.
inline const CameraControl *findControl(const std::vector<CameraControl> &controls, const std::string &name)
{
	for (const auto &control : controls)
		if (control.name == name)
			return &control;
	return nullptr;
}

/// The names in the list's order.
inline std::vector<std::string> controlNames(const std::vector<CameraControl> &controls)
{
	std::vector<std::string> names;
	for (const auto &control : controls)
		names.push_back(control.name);
	return names;
}

} // namespace KXCameraKit::Testing
