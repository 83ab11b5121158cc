#pragma once

#include "JsonOutput.h"

#include <CLI/CLI.hpp>

#include <string>

namespace kxscope {

/// What `kxscope stitch` and `kxscope focus-stack` were given.
struct ProcessingOptions {
	std::string dataset;
	std::string out;
	std::string depth;
	/// The stage's error model, in pixels.
	double repeatability = 5;
	double backlash = 10;
	double minimumCorrelation = 0.5;
	int tileSize = 512;
	bool json = false;
};

struct ProcessingCommands {
	CLI::App *stitch = nullptr;
	CLI::App *focusStack = nullptr;
};

ProcessingCommands addProcessingCommands(CLI::App &app, ProcessingOptions &options);

/// Stitches a grid dataset into a mosaic. Main thread.
void runStitch(const ProcessingOptions &options, const JsonOutput &output);
/// Merges a focus-stack dataset into an all-in-focus picture. Main thread.
void runFocusStack(const ProcessingOptions &options, const JsonOutput &output);

} // namespace kxscope
