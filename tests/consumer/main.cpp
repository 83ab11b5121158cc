// Uses each installed library through its public headers only.
#include <KXBase/Data.h>
#include <KXBase/RunLoop.h>
#include <KXBase/Version.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/Version.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXDeviceKit/Version.h>
#include <KXMediaKit/Version.h>
#include <KXSerial/PacketDescriptor.h>
#include <KXSerial/Version.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/Version.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

int main()
{
	auto descriptor = KXSerial::PacketDescriptor::withPrefix(KXBase::Data::fromString("@"),
								 KXBase::Data::fromString("\r"), 4);
	if (!descriptor->matches(KXBase::Data::fromString("@09\r")))
		return 1;

	// A completion that takes a Result crosses the library's ABI: it links only when the
	// consumer sees the same Result type as the library was built with.
	auto camera = KXCameraKit::CameraUtil::make();
	std::optional<std::string> failure;
	camera->captureSnapshot([&failure](KXCameraKit::CaptureResult result) {
		failure = result ? std::string("a picture without a camera") : result.error().description();
	});
	if (!KXBase::RunLoop::runUntil([&] { return failure.has_value(); }, 10))
		return 1;

	KXSimulators::MicroscopeSimulator simulator;
	if (!std::filesystem::exists(simulator.slavePath()))
		return 1;

	std::printf("KXBase %s, KXSerial %s, KXDeviceKit %s, KXCameraKit %s, KXMediaKit %s, KXSimulators %s, "
		    "first device type %s, snapshot without a camera: %s, simulated %s\n",
		    KXBASE_VERSION_STRING, KXSERIAL_VERSION_STRING, KXDEVICEKIT_VERSION_STRING, KXCAMERAKIT_VERSION_STRING,
		    KXMEDIAKIT_VERSION_STRING, KXSIMULATORS_VERSION_STRING,
		    std::string(KXDeviceKit::toString(KXDeviceKit::allDeviceTypes.front())).c_str(), failure->c_str(),
		    simulator.serialNumber().c_str());
	return 0;
}
