// kxscope: the command-line face of the libraries.
#include "CameraCommand.h"
#include "DemoCommand.h"
#include "DevicesCommand.h"
#include "Failure.h"
#include "JsonOutput.h"
#include "MediaCommand.h"
#include "MicroscopeActions.h"
#include "MicroscopeCommand.h"
#include "Options.h"
#include "StageActions.h"
#include "StageCommand.h"

#include <KXBase/Version.h>
#include <KXDeviceKit/Version.h>
#include <KXSerial/Version.h>

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

namespace {

using namespace kxscope;

void printVersions()
{
	std::printf("KXBase %s\nKXSerial %s\nKXDeviceKit %s\n", KXBASE_VERSION_STRING, KXSERIAL_VERSION_STRING,
		    KXDEVICEKIT_VERSION_STRING);
}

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
	try {
		command(options, JsonOutput(json));
		return exitSuccess;
	} catch (const Failure &failure) {
		std::fprintf(stderr, "kxscope: %s\n", failure.what());
		return failure.status();
	}
}

} // namespace

int main(int argc, char **argv)
{
	// A reader that stops early ("| head -1") must not kill the tool while a device is active:
	// it still deactivates the device at the end of the watch.
	std::signal(SIGPIPE, SIG_IGN);
	CLI::App app{ "kxscope: microscope devices from the command line" };
	app.require_subcommand(1);
	app.footer("Exit status: 0 on success, 1 on a failure explained on stderr, 2 on bad usage.");
	app.add_subcommand("version", "print the library versions")->callback(printVersions);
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

	CameraOptions cameraOptions;
	auto *camera = app.add_subcommand("camera", "list the cameras, take a snapshot, record a movie or watch a camera");
	const CameraCommands cameraCommands = addCameraCommands(*camera, cameraOptions);

	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &error) {
		return app.exit(error) == 0 ? exitSuccess : exitUsage;
	}
	if (demo->parsed())
		return runCommand(runDemo, demoOptions, demoOptions.device.json);
	if (devices->parsed())
		return runCommand(listPorts ? runPortList : runDevices, devicesOptions, devicesOptions.json);
	if (microscope->parsed())
		return runCommand(runMicroscope, microscopeOptions, microscopeOptions.json);
	if (stage->parsed())
		return runCommand(runStage, stageOptions, stageOptions.json);
	if (media.parsed())
		return media.run();
	if (cameraCommands.list->parsed())
		return runCommand(runCameraList, cameraOptions, cameraOptions.json);
	if (cameraCommands.snapshot->parsed())
		return runCommand(runCameraSnapshot, cameraOptions, cameraOptions.json);
	if (cameraCommands.record->parsed())
		return runCommand(runCameraRecord, cameraOptions, cameraOptions.json);
	if (cameraCommands.watch->parsed())
		return runCommand(runCameraWatch, cameraOptions, cameraOptions.json);
	return exitSuccess;
}
