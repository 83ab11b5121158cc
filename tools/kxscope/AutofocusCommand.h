#pragma once

#include "JsonOutput.h"
#include "Options.h"

#include <CLI/CLI.hpp>

#include <string>

namespace kxscope {

/// The options of kxscope autofocus.
struct AutofocusOptions {
	DeviceOptions device;
	/// The camera's unique identifier; the station's camera, else the first, when empty.
	std::string camera;
	std::string drive = "lens";
	double micrometresPerStep = 1;
	double depthOfField = 35;
	double range = 10;
	std::string metric = "normalisedVariance";
};

/// Adds the autofocus subcommand.
CLI::App *addAutofocusCommand(CLI::App &app, AutofocusOptions &options);

/// kxscope autofocus: activates the first stage controller, streams the camera and focuses with
/// a z drive, printing progress and the outcome; ^C cancels. Throws a Failure (no focus too).
/// Main thread.
void runAutofocus(const AutofocusOptions &options, const JsonOutput &output);

} // namespace kxscope
