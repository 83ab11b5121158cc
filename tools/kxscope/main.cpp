// kxscope: the command-line face of the libraries.
#include "AcquireCommand.h"
#include "AutofocusCommand.h"
#include "CameraCommand.h"
#include "DemoCommand.h"
#include "DevicesCommand.h"
#include "Failure.h"
#include "JsonOutput.h"
#include "MediaCommand.h"
#include "MicroscopeActions.h"
#include "MicroscopeCommand.h"
#include "Options.h"
#include "ProcessingCommand.h"
#include "StageActions.h"
#include "StageCommand.h"

#include <KXBase/Version.h>
#include <KXCameraKit/ComponentVersions.h>
#include <KXCameraKit/Version.h>
#include <KXDeviceKit/Version.h>
#include <KXMediaKit/ComponentVersions.h>
#include <KXMediaKit/Version.h>
#include <KXSerial/Version.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

using namespace kxscope;

/// Our five libraries as built, then the components they load as they run.
Json versionEvent()
{
	return { { "event", "version" },
		 { "KXBase", KXBASE_VERSION_STRING },
		 { "KXSerial", KXSERIAL_VERSION_STRING },
		 { "KXDeviceKit", KXDEVICEKIT_VERSION_STRING },
		 { "KXCameraKit", KXCAMERAKIT_VERSION_STRING },
		 { "KXMediaKit", KXMEDIAKIT_VERSION_STRING },
		 { "GStreamer", KXCameraKit::gstreamerVersion() },
		 { "FFmpeg", KXMediaKit::ffmpegVersion() },
		 { "OpenImageIO", KXMediaKit::openImageIOVersion() } };
}

/// kxscope version; the JSON choice is its only option.
void runVersion(const bool &, const JsonOutput &output)
{
	const Json event = versionEvent();
	std::string text;
	// The "event" key only labels the JSON form; the text form has one line of name and version
	// per component.
	for (const auto &[name, version] : event.items()) {
		if (name != "event")
			text += (text.empty() ? "" : "\n") + name + " " + JsonOutput::plain(version);
	}
	output.emit(event, text);
}

/// CLI11 calls a word it cannot place an unexpected argument; where a command was due, say which
/// word is no command and list the commands. An empty text when every command word is known.
std::string unknownCommand(const CLI::App &app, int argc, char **argv)
{
	// Walks down the command tree along argv. With a filter that accepts everything,
	// get_subcommands() lists the registered children; without a filter CLI11 returns the parsed
	// ones, and nothing is parsed yet here.
	const CLI::App *current = &app;
	for (int i = 1; i < argc; ++i) {
		const std::string_view word = argv[i];
		if (word.starts_with('-'))
			continue;
		const auto subcommands = current->get_subcommands([](const CLI::App *) { return true; });
		// A command without subcommands ends the walk, since the words after it are its own
		// arguments: in "stage goForward x" only "stage" is looked up.
		if (subcommands.empty())
			return {};
		const auto found = std::ranges::find_if(subcommands, [&](const CLI::App *command) { return command->check_name(std::string(word)); });
		// For "kxscope foo" the message lists the top-level commands in the order main() added
		// them; below a command that has subcommands it lists those instead.
		if (found == subcommands.end()) {
			std::string names;
			for (const CLI::App *command : subcommands)
				names += (names.empty() ? "" : ", ") + command->get_name();
			return "unknown command '" + std::string(word) + "' (commands: " + names + ")";
		}
		current = *found;
	}
	return {};
}

// Builds a help footer from a syntax table, one indented line per action in table order, so an
// action added to the table shows up in the help without a change here.
template<typename Action>
std::string actionList(std::span<const ActionSyntax<Action>> table)
{
	std::string text = "Actions:";
	for (const auto &syntax : table)
		text += "\n  " + describeSyntax(syntax.name, syntax.arguments);
	return text;
}

/// Runs a subcommand with its JSON choice; a Failure becomes its message on stderr and the
/// exit status.
template<typename Options>
int runCommand(void (*command)(const Options &, const JsonOutput &), const Options &options, bool json)
{
	// Only a Failure is turned into a message and an exit status here, so a command reports an
	// expected error by throwing one.
	const JsonOutput output(json);
	try {
		command(options, output);
		return exitSuccess;
	} catch (const Failure &failure) {
		return reportFailure(failure, output);
	}
}

} // namespace

// Works in four steps whose order matters: register the subcommands with the variables they fill,
// look for an unknown command word, let CLI11 parse, then run the command whose parsed() holds.
// Nothing touches a device before the last step, so a refused command line ends with exit status 2
// and no session.
int main(int argc, char **argv)
{
	// A reader that stops early ("| head -1") must not kill the tool while a device is active:
	// it still deactivates the device at the end of the watch.
	std::signal(SIGPIPE, SIG_IGN);
	CLI::App app{ "kxscope: microscope devices from the command line" };
	// Exactly one subcommand has to be given, so at most one of the top-level parsed() tests
	// further down can hold.
	app.require_subcommand(1);
	app.footer("Exit status: 0 on success, 1 on a failure explained on stderr, 2 on bad usage.");
	app.set_version_flag(
		"--version", [] { return std::string("kxscope ") + KXDEVICEKIT_VERSION_STRING; },
		"print the tool's version");
	// CLI11 binds flags and options to variables by reference and writes them in parse(), so this
	// one and the options structs below live in main() until the chosen command has run.
	bool versionJson = false;
	auto *version = app.add_subcommand("version", "print the versions of the libraries, of GStreamer and FFmpeg in "
						      "use, and of the OpenImageIO the image codecs were built against");
	version->add_flag("--json", versionJson, "one JSON object");
	DemoOptions demoOptions;
	auto *demo = app.add_subcommand("demo", "an end-to-end session on the built-in simulators and a virtual camera, "
						"no hardware needed");
	demo->add_flag("--json", demoOptions.device.json, "one JSON object per line");
	demo->add_flag("--verbose", demoOptions.device.verbose, "print the log texts and the bytes on the serial links");
	demo->add_option("--out", demoOptions.out, "keep the snapshots and movies in this directory");

	DeviceOptions devicesOptions;
	auto *devices = app.add_subcommand("devices", "list the devices as they are connected and disconnected");
	addDeviceOptions(*devices, devicesOptions,
			 "keep listing arrivals and removals for this long, instead of stopping once every port is "
			 "identified or given up (at most 20 s)");
	bool listPorts = false;
	// excludes() looks the other option up by name, so addDeviceOptions() has to register --watch
	// first.
	devices->add_flag("--list", listPorts, "list every serial port found, with its USB identifiers, opening none")
		->excludes("--watch");

	DeviceOptions microscopeOptions;
	auto *microscope = app.add_subcommand("microscope", "activate the first zoom microscope, act and report");
	addDeviceOptions(*microscope, microscopeOptions, "report what the device does for this long (default 1)");
	addActionWords(*microscope, microscopeOptions, "actions performed in order after activation");
	microscope->footer(actionList(microscopeActionSyntax()));

	DeviceOptions stageOptions;
	auto *stage = app.add_subcommand("stage", "activate the first stage controller, act and report");
	addDeviceOptions(*stage, stageOptions, "report what the controller does for this long (default 1)");
	addActionWords(*stage, stageOptions, "actions performed in order after activation");
	stage->footer(actionList(stageActionSyntax()));

	MediaCommand media(app);

	AutofocusOptions autofocusOptions;
	auto *autofocus = addAutofocusCommand(app, autofocusOptions);

	CameraOptions cameraOptions;
	auto *camera = app.add_subcommand("camera", "list the cameras, take a snapshot, record a movie, watch a camera or set its controls");
	const CameraCommands cameraCommands = addCameraCommands(*camera, cameraOptions);

	AcquireOptions acquireOptions;
	auto *acquire = addAcquireCommand(app, acquireOptions);
	ProcessingOptions processingOptions;
	const ProcessingCommands processingCommands = addProcessingCommands(app, processingOptions);

	// With --json anywhere, a refused command line is also an "error" event.
	const JsonOutput usageOutput(std::any_of(argv + 1, argv + argc, [](const char *word) { return std::strcmp(word, "--json") == 0; }));
	// Has to come after every subcommand is registered, because the walk compares words with the
	// registered names, and before parse(), which would throw first with its own message.
	if (const std::string unknown = unknownCommand(app, argc, argv); !unknown.empty())
		return reportFailure(usageError(unknown), usageOutput);
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &error) {
		// --help and --version also arrive as a ParseError; app.exit() prints their text and
		// returns 0. For a real error CLI11's own nonzero code is replaced by exitUsage, which
		// keeps to the statuses promised in the footer.
		const int status = app.exit(error);
		if (status == 0)
			return exitSuccess;
		usageOutput.error(error.what());
		return exitUsage;
	}
	// runVersion() has a plain bool as its options type, so the flag is passed twice: once as the
	// options, once to choose the output form.
	if (version->parsed())
		return runCommand(runVersion, versionJson, versionJson);
	if (demo->parsed())
		return runCommand(runDemo, demoOptions, demoOptions.device.json);
	// Both functions take DeviceOptions, so --list only selects which one is called.
	if (devices->parsed())
		return runCommand(listPorts ? runPortList : runDevices, devicesOptions, devicesOptions.json);
	if (microscope->parsed())
		return runCommand(runMicroscope, microscopeOptions, microscopeOptions.json);
	if (stage->parsed())
		return runCommand(runStage, stageOptions, stageOptions.json);
	if (acquire->parsed())
		return runCommand(runAcquire, acquireOptions, acquireOptions.device.json);
	// MediaCommand runs itself and returns its own exit status, so runCommand() is not involved
	// here.
	if (media.parsed())
		return media.run();
	if (autofocus->parsed())
		return runCommand(runAutofocus, autofocusOptions, autofocusOptions.device.json);
	// The subcommands of camera are tested rather than camera itself, and each is run with the
	// same cameraOptions.
	if (cameraCommands.list->parsed())
		return runCommand(runCameraList, cameraOptions, cameraOptions.json);
	if (cameraCommands.snapshot->parsed())
		return runCommand(runCameraSnapshot, cameraOptions, cameraOptions.json);
	if (cameraCommands.record->parsed())
		return runCommand(runCameraRecord, cameraOptions, cameraOptions.json);
	if (cameraCommands.watch->parsed())
		return runCommand(runCameraWatch, cameraOptions, cameraOptions.json);
	if (cameraCommands.controls->parsed())
		return runCommand(runCameraControls, cameraOptions, cameraOptions.json);
	// stitch and focus-stack share processingOptions, which works because only one of them can be
	// chosen in a run.
	if (processingCommands.stitch->parsed())
		return runCommand(runStitch, processingOptions, processingOptions.json);
	if (processingCommands.focusStack->parsed())
		return runCommand(runFocusStack, processingOptions, processingOptions.json);
	return exitSuccess;
}
