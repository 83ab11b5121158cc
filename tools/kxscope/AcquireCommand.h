#pragma once

#include "JsonOutput.h"
#include "Options.h"

#include <KXAcquisitionKit/AcquisitionPlan.h>

#include <CLI/CLI.hpp>

#include <filesystem>

#include <optional>
#include <string>
#include <vector>

namespace kxscope {

/// The options of kxscope acquire: a plan from options or from a JSON file, where to save, and
/// the station to run on.
struct AcquireOptions {
	DeviceOptions device;
	std::optional<std::string> planFile;
	std::optional<std::string> every;
	std::optional<std::int64_t> count;
	std::optional<std::string> duration;
	std::optional<std::string> grid;
	std::optional<std::string> overlap;
	std::optional<std::int64_t> focusStack;
	std::optional<std::string> step;
	std::string drive = "lens";
	/// Autofocus at every stage position, with the depth of field at the zoom (µm; the
	/// station's optics know it).
	bool autofocus = false;
	std::optional<double> depthOfField;
	/// "merge" and "stitch", in the order given.
	std::vector<std::string> then;
	std::string policy = "late";
	std::optional<std::string> out;
	std::string camera;
	/// Runs on a simulated station in this process.
	bool station = false;
	std::string stationSize = "640x480";
	bool dryRun = false;
};

/// Adds the acquire subcommand; its options go to the object.
CLI::App *addAcquireCommand(CLI::App &app, AcquireOptions &options);

/// "2s", "500ms", "1.5min", "1h" or a bare number of seconds. Throws a usage Failure.
double parseDuration(const std::string &text, const std::string &option);
/// "20um", "20µm", "0.5mm" or a bare number of micrometres. Throws a usage Failure.
double parseLength(const std::string &text, const std::string &option);
/// The plan the options describe, or the file's. Throws a usage Failure.
KXAcquisitionKit::AcquisitionPlan planFromOptions(const AcquireOptions &options);

/// kxscope acquire. Throws a Failure.
void runAcquire(const AcquireOptions &options, const JsonOutput &output);

/// The demo's scan: a 2x2 grid of three focus planes on a simulated station in this process, a
/// couple of seconds, into a dataset in the directory. Throws a Failure.
void runStationScan(const std::filesystem::path &imageDirectory, const JsonOutput &output);

} // namespace kxscope
