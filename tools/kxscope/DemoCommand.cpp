#include "DemoCommand.h"

#include "DevicesCommand.h"
#include "Failure.h"
#include "MicroscopeCommand.h"
#include "StageCommand.h"

#include <KXBase/MainQueue.h>
#include <KXBase/Timer.h>
#include <KXBase/Version.h>
#include <KXDeviceKit/Version.h>
#include <KXSerial/Version.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/StageSimulator.h>

#include <optional>
#include <system_error>

namespace kxscope {

namespace {

void say(const JsonOutput &output, const std::string &text)
{
	output.emit(Json{ { "event", "demo" }, { "message", text } }, "== " + text);
}

DeviceOptions stepOptions(const DeviceOptions &options, std::vector<std::string> ports, std::optional<double> watch,
			  std::vector<std::string> words)
{
	DeviceOptions step = options;
	step.ports = std::move(ports);
	step.watch = watch;
	step.words = std::move(words);
	return step;
}

} // namespace

void runDemo(const DeviceOptions &options, const JsonOutput &output)
{
	KX_ASSERT_MAIN_THREAD();
	say(output, std::string("KXBase ") + KXBASE_VERSION_STRING + ", KXSerial " + KXSERIAL_VERSION_STRING +
			    ", KXDeviceKit " + KXDEVICEKIT_VERSION_STRING);

	std::unique_ptr<KXSimulators::MicroscopeSimulator> microscope;
	std::unique_ptr<KXSimulators::StageSimulator> stage;
	try {
		microscope = std::make_unique<KXSimulators::MicroscopeSimulator>(KXSimulators::MicroscopeSimulator::Model::RZ47);
		stage = std::make_unique<KXSimulators::StageSimulator>();
	} catch (const std::system_error &error) {
		throw Failure(exitFailure, std::string("cannot open a pseudo-terminal for the simulators: ") + error.what());
	}
	const std::vector<std::string> ports{ microscope->slavePath().string(), stage->slavePath().string() };
	say(output, "simulated RZ47 microscope on " + ports[0] + ", simulated QD640 stage controller on " + ports[1]);

	say(output, "finding the devices");
	runDevices(stepOptions(options, ports, std::nullopt, {}), output);

	say(output, "microscope: zoom to 1200, LED mode 3, the capture button pressed during the watch");
	// The button is pressed by the simulator's user half-way through the watch.
	auto capture = KXBase::Timer::make(1.0, [&microscope](KXBase::Timer &) { microscope->pressCaptureButton(); });
	capture->schedule();
	runMicroscope(stepOptions(options, ports, 2.0, { "goto", "1200", "setLedMode", "mode3" }), output);

	say(output, "stage: x to 400, tray ejected");
	runStage(stepOptions(options, ports, 1.5, { "setPosition", "x", "400", "ejectTray" }), output);
	say(output, "done");
}

} // namespace kxscope
