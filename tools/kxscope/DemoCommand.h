#pragma once

#include "JsonOutput.h"
#include "Options.h"

#include <filesystem>
#include <optional>

namespace kxscope {

struct DemoOptions {
	/// --json and --verbose; no ports (the demo brings its own simulators).
	DeviceOptions device;
	/// --out: keep the media files there instead of in a temporary directory removed at exit.
	std::optional<std::filesystem::path> out;
};

/// kxscope demo: the three libraries in one session, without hardware. Runs a simulated
/// microscope and stage controller on pseudo-terminals in this process, finds and activates
/// both through the device center and drives them; opens a virtual camera, takes snapshots on
/// the microscope's capture button, flips, records, and saves everything through a media
/// manager on temporary directories; shows the watcher's reports, lists and converts; unplugs
/// the microscope. Throws a Failure naming the step that failed. Main thread.
void runDemo(const DemoOptions &options, const JsonOutput &output);

} // namespace kxscope
