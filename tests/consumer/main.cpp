// Uses each installed library through its public headers only.
#include <KXBase/Data.h>
#include <KXBase/RunLoop.h>
#include <KXBase/Version.h>
#include <KXCameraKit/CameraUtil.h>
#include <KXCameraKit/Version.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXDeviceKit/Version.h>
#include <KXMediaKit/ImageConverter.h>
#include <KXMediaKit/Version.h>
#include <KXProcessingKit/FocusMeasure.h>
#include <KXProcessingKit/Version.h>
#include <KXSerial/PacketDescriptor.h>
#include <KXSerial/Version.h>
#include <KXSimulators/MicroscopeSimulator.h>
#include <KXSimulators/Version.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

	// A picture saved and read back: the media library finds its image codecs plugin beside
	// itself, wherever the tree was put.
	const std::vector<std::uint8_t> bgra(48 * 40 * 4, 0x60);
	const auto image = KXMediaKit::Image::fromPixels(bgra, 48, 40, 48 * 4, KXMediaKit::Image::PixelFormat::bgra8,
							 KXMediaKit::Image::Alpha::ignored);
	const auto tiff = KXMediaKit::ImageConverter().createFileData(*image, std::nullopt, KXMediaKit::BitmapFileType::tiff);
	if (!tiff) {
		std::fprintf(stderr, "saving a picture failed: %s\n", std::string(describe(tiff.error())).c_str());
		return 1;
	}
	const auto decoded = KXMediaKit::Image::decode(tiff->span());
	if (!decoded || decoded->width() != 48 || decoded->pixels().size() != 48 * 40 * 3 ||
	    !std::ranges::all_of(decoded->pixels(), [](std::uint8_t value) { return value == 0x60; }))
		return 1;

	// The same flat picture has nothing to focus on.
	const auto content = KXProcessingKit::FocusMeasure().content(
		{ bgra.data(), 48, 40, 48 * 4, KXProcessingKit::ImageView::PixelFormat::bgra8 });
	if (!content || content->hasDetail)
		return 1;

	KXSimulators::MicroscopeSimulator simulator;
	if (!std::filesystem::exists(simulator.slavePath()))
		return 1;

	std::printf("KXBase %s, KXSerial %s, KXDeviceKit %s, KXCameraKit %s, KXMediaKit %s, KXProcessingKit %s, KXSimulators %s, "
		    "first device type %s, snapshot without a camera: %s, simulated %s, a %zu-byte TIFF read back, %s\n",
		    KXBASE_VERSION_STRING, KXSERIAL_VERSION_STRING, KXDEVICEKIT_VERSION_STRING, KXCAMERAKIT_VERSION_STRING,
		    KXMEDIAKIT_VERSION_STRING, KXPROCESSINGKIT_VERSION_STRING, KXSIMULATORS_VERSION_STRING,
		    std::string(KXDeviceKit::toString(KXDeviceKit::allDeviceTypes.front())).c_str(), failure->c_str(),
		    simulator.serialNumber().c_str(), tiff->size(), content->reason.c_str());
	return 0;
}
