/*
 * Runs two dataset jobs from the command line: stitching a grid into a mosaic and merging a focus
 * stack. Both subcommands fill one ProcessingOptions. Each run function settles its paths, sets up
 * an Interruption and a ProgressReport, and hands KXProcessingKit a callback that leads to step().
 * While the job runs, that callback shows progress, lets signals be handled and returns whether to
 * go on. The result is then put into a JSON event and a line of text, which go to the output
 * together.
 */
#include "ProcessingCommand.h"

#include "Failure.h"
#include "Interruption.h"
#include "VisibleText.h"

#include <KXProcessingKit/DatasetProcessing.h>

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kxscope {

namespace fs = std::filesystem;

namespace {

/// Progress on a terminal as a bar on stderr, redrawn in place, with the time left; with --json
/// a "progress" event per step. Lets ^C through: each step turns the main context, where the
/// interruption's signal sources run. Main thread.
class ProgressReport
{
public:
	// With --json no bar is drawn even on a terminal, since the events carry the progress. Both
	// arguments are kept as references and must outlive the report.
	ProgressReport(const JsonOutput &output, const Interruption &interruption)
		: output_(output), interruption_(interruption), terminal_(!output.isJson() && ::isatty(STDERR_FILENO))
	{
	}
	// When a Failure leaves a run function, unwinding ends the bar's line here before a handler
	// can print the message.
	~ProgressReport() { finishLine(); }

	/// Whether to go on.
	bool step(const char *phase, std::size_t done, std::size_t total)
	{
		// FALSE makes each iteration return at once when nothing is pending, so the job is not
		// held up. This has to come before requested() is read below, so that a signal already
		// waiting is seen in the same step.
		while (g_main_context_iteration(nullptr, FALSE)) {
		}
		const auto now = std::chrono::steady_clock::now();
		// Compares pointers, not texts, and keeps only the pointer. A phase name must therefore
		// stay valid and at the same address, as a string literal does; the same text from another
		// buffer would count as a new phase and restart the clock.
		if (phase != phase_) {
			finishLine();
			phase_ = phase;
			phaseStart_ = now;
		}
		if (output_.isJson()) {
			output_.emit(Json{ { "event", "processing" }, { "phase", phase }, { "done", done }, { "total", total } }, "");
		} else if (terminal_ && (done == total || now - lastDraw_ > std::chrono::milliseconds(100))) {
			// Draws are about 100 ms apart or more, but a step with done equal to total is drawn
			// regardless, so a phase can end on a full bar.
			lastDraw_ = now;
			// A total of zero counts as complete, which avoids dividing by it.
			const double share = total ? double(done) / double(total) : 1;
			const double elapsed = std::chrono::duration<double>(now - phaseStart_).count();
			const int filled = static_cast<int>(share * 30);
			std::fprintf(stderr, "\r%-9s [%s%s] %3.0f %% %zu/%zu", phase, std::string(static_cast<std::size_t>(filled), '#').c_str(),
				     std::string(static_cast<std::size_t>(30 - filled), ' ').c_str(), 100 * share, done, total);
			// The estimate assumes the phase's average pace so far: 20 of 80 steps after 10 s is a
			// share of 0.25, and 10 / 0.25 - 10 leaves 30 s. With done at zero the share would be
			// a zero divisor, so no time is shown. The trailing blanks cover leftovers of a longer
			// line, because a carriage return erases nothing.
			if (done && done < total)
				std::fprintf(stderr, ", %.0f s left  ", elapsed / share - elapsed);
			else
				std::fprintf(stderr, "              ");
			std::fflush(stderr);
			drawn_ = true;
		}
		return !interruption_.requested();
	}

private:
	void finishLine()
	{
		if (drawn_)
			std::fputc('\n', stderr);
		// Cleared so that the destructor adds no second newline after a phase change has already
		// ended the line.
		drawn_ = false;
	}

	const JsonOutput &output_;
	const Interruption &interruption_;
	bool terminal_;
	bool drawn_ = false;
	const char *phase_ = nullptr;
	std::chrono::steady_clock::time_point phaseStart_{}, lastDraw_{};
};

/// The output path: the one given, which must not exist, or a free name beside the input
/// ("scan.mosaic.ome.tif", then "scan.mosaic-2.ome.tif", …). Either way the file is created
/// exclusively later, so a name taken meanwhile is refused rather than replaced.
fs::path outputPath(const ProcessingOptions &options, const fs::path &input, const char *suffix)
{
	if (!options.out.empty()) {
		const fs::path out = fs::absolute(options.out);
		// symlink_status does not follow links, so a link whose target is missing still counts as
		// an existing name.
		if (fs::exists(fs::symlink_status(out)))
			throw runFailure(visibleText(out.string()) + " exists: the output never replaces a file");
		return out;
	}
	std::string stem = input.filename().string();
	// Longer endings come first: "scan.ome.tif" has to lose ".ome.tif", as removing only ".tif"
	// would lead to "scan.ome.mosaic.ome.tif". The size test keeps the stem from becoming empty,
	// and the match is case-sensitive.
	for (const char *extension : { ".ome.tiff", ".ome.tif", ".tiff", ".tif" })
		if (stem.size() > std::strlen(extension) && stem.ends_with(extension)) {
			stem.resize(stem.size() - std::strlen(extension));
			break;
		}
	// The first candidate carries no number, the second "-2" and the last "-999"; after that the
	// search gives up.
	for (int n = 1; n < 1000; ++n) {
		const fs::path candidate = input.parent_path() / (stem + "." + suffix + (n > 1 ? "-" + std::to_string(n) : "") + ".ome.tif");
		if (!fs::exists(fs::symlink_status(candidate)))
			return candidate;
	}
	throw runFailure("no free name for the output beside " + visibleText(input.string()));
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Sets no callbacks: the caller gets both subcommands back and has to call the matching run
// function itself. The options are bound by reference and must outlive the parsing.
ProcessingCommands addProcessingCommands(CLI::App &app, ProcessingOptions &options)
{
	ProcessingCommands commands;
	commands.stitch = app.add_subcommand("stitch", "stitch a grid dataset (OME-TIFF, one image per stage position) into a tiled, "
						       "pyramidal OME-TIFF mosaic");
	commands.focusStack = app.add_subcommand("focus-stack", "merge a focus-stack dataset (OME-TIFF) into an all-in-focus "
								"picture, with its depth map");
	for (CLI::App *command : { commands.stitch, commands.focusStack }) {
		command->add_option("DATASET", options.dataset, "the dataset, never changed")->required();
		command->add_option("--out", options.out, "the file to write, which must not exist (default: beside the dataset)");
		// The lower limit of 16 also matters to the run functions, whose rounding down to a
		// multiple of 16 would turn a smaller size into 0.
		command->add_option("--tile-size", options.tileSize, "TIFF tiles of this many pixels square (default 512)")
			->check(CLI::Range(16, 4096));
		command->add_flag("--json", options.json, "one JSON object per line");
	}
	commands.stitch->add_option("--repeatability", options.repeatability,
				    "the stage's repeatability, σ in pixels (default 5)")
		->check(CLI::Range(0.0, 1000.0));
	commands.stitch->add_option("--backlash", options.backlash, "the stage's backlash in pixels (default 10)")->check(CLI::Range(0.0, 1000.0));
	commands.stitch->add_option("--min-correlation", options.minimumCorrelation,
				    "the normalised cross-correlation an overlap needs to count (default 0.5)")
		->check(CLI::Range(-1.0, 1.0));
	commands.focusStack->add_option("--depth", options.depth,
					"also write the depth map there, grey from the first plane (black) to the last (white)");
	return commands;
}

/// Main thread.
void runStitch(const ProcessingOptions &options, const JsonOutput &output)
{
	const auto start = std::chrono::steady_clock::now();
	// Made absolute so that the default output name and the reported path are full even when only
	// a file name was given.
	const fs::path input = fs::absolute(options.dataset);
	const fs::path out = outputPath(options, input, "mosaic");
	const Interruption interruption;
	ProgressReport progress(output, interruption);
	// The tile size is rounded down to a multiple of 16, as TIFF requires: 500 / 16 * 16 is 496.
	// The call blocks until the job ends, and the callback's references to locals are used during
	// it.
	const auto stitched = KXProcessingKit::stitchDataset(
		input, out, { options.repeatability, options.backlash, options.minimumCorrelation },
		{ .tileSize = options.tileSize / 16 * 16, .compress = true, .pixelSizeMicrometres = {}, .name = input.filename().string() + " mosaic" },
		[&](const char *phase, std::size_t done, std::size_t total) { return progress.step(phase, done, total); });
	if (!stitched)
		throw runFailure(visibleText(stitched.error()));
	const auto &layout = stitched->layout;
	const auto &grid = stitched->grid;
	std::size_t registered = 0;
	Json tiles = Json::array();
	// The grid and the layout are read in parallel: index i must mean the same tile in both, with
	// its row and column from the grid and its pixel position from the layout.
	for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
		registered += layout.tiles[i].registered;
		tiles.push_back({ { "row", grid.tiles[i].row },
				  { "column", grid.tiles[i].column },
				  { "x", layout.tiles[i].x },
				  { "y", layout.tiles[i].y },
				  { "registered", layout.tiles[i].registered } });
	}
	const Json event{ { "event", "stitched" },
			  { "path", JsonOutput::path(out) },
			  { "width", layout.width },
			  { "height", layout.height },
			  { "pixelSize", grid.pixelSize },
			  { "tiles", layout.tiles.size() },
			  { "registered", registered },
			  { "overlapsMeasured", layout.overlapsMeasured },
			  { "overlapsKept", layout.overlapsKept },
			  { "seconds", secondsSince(start) },
			  { "placements", tiles } };
	char text[512];
	// snprintf cuts the text at 511 bytes if a long path fills the buffer; the JSON event is built
	// separately and has no such limit.
	std::snprintf(text, sizeof text, "%s: %d x %d pixels from %zu tiles (%zu registered, %d of %d overlaps kept) in %.1f s",
		      visibleText(out.string()).c_str(), layout.width, layout.height, layout.tiles.size(), registered, layout.overlapsKept,
		      layout.overlapsMeasured, secondsSince(start));
	output.emit(event, text);
}

/// Main thread.
void runFocusStack(const ProcessingOptions &options, const JsonOutput &output)
{
	const auto start = std::chrono::steady_clock::now();
	const fs::path input = fs::absolute(options.dataset);
	const fs::path out = outputPath(options, input, "merged");
	// An empty path stands for "no depth map" from here on, in the check, the merge and the event.
	const fs::path depthOut = options.depth.empty() ? fs::path() : fs::absolute(options.depth);
	// Checked before the merge starts, so a taken depth name is refused without first doing the
	// work.
	if (!depthOut.empty() && fs::exists(fs::symlink_status(depthOut)))
		throw runFailure(visibleText(depthOut.string()) + " exists: the output never replaces a file");
	const Interruption interruption;
	ProgressReport progress(output, interruption);
	const auto merged = KXProcessingKit::mergeDatasetStack(
		input, out, depthOut, {},
		{ .tileSize = options.tileSize / 16 * 16, .compress = true, .pixelSizeMicrometres = {}, .name = input.filename().string() + " all in focus" },
		[&](const char *phase, std::size_t done, std::size_t total) { return progress.step(phase, done, total); });
	if (!merged)
		throw runFailure(visibleText(merged.error()));
	Json shifts = Json::array();
	for (const auto &shift : merged->shifts)
		shifts.push_back({ { "x", shift.x }, { "y", shift.y }, { "correlation", shift.correlation } });
	// The number of planes is taken from the shifts, so it relies on one shift for each plane.
	// depthPath is null when no depth map was asked for, which keeps the key present in both
	// cases.
	const Json event{ { "event", "merged" },
			  { "path", JsonOutput::path(out) },
			  { "width", merged->width },
			  { "height", merged->height },
			  { "planes", merged->shifts.size() },
			  { "seconds", secondsSince(start) },
			  { "shifts", shifts },
			  { "depthPath", depthOut.empty() ? Json() : Json(JsonOutput::path(depthOut)) } };
	char text[512];
	std::snprintf(text, sizeof text, "%s: %d x %d pixels, all in focus from %zu planes in %.1f s", visibleText(out.string()).c_str(),
		      merged->width, merged->height, merged->shifts.size(), secondsSince(start));
	output.emit(event, text);
}

} // namespace kxscope
