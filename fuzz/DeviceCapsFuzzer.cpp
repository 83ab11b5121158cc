// Reads arbitrary text as the caps a camera reports. Every format kept has a positive size and an
// encoding, the list is largest first, the preferred format is one of them, and the caps that
// select a format read back as a format of the same size and encoding.
#include "FuzzCheck.h"

#include "capture/DeviceFormats.h"

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	static const bool started = gst_init_check(nullptr, nullptr, nullptr);
	if (!started)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data), size);
	GstCaps *caps = gst_caps_from_string(text.c_str());
	if (!caps)
		return 0;
	const auto formats = KXCameraKit::Capture::formatsFromCaps(caps);
	gst_caps_unref(caps);
	auto area = [](const KXCameraKit::CaptureDeviceFormat &f) {
		return std::int64_t(f.videoDimensions().width) * f.videoDimensions().height;
	};
	for (std::size_t i = 0; i < formats.size(); ++i) {
		fuzzCheck(formats[i].videoDimensions().width > 0 && formats[i].videoDimensions().height > 0);
		fuzzCheck(!formats[i].encoding().empty());
		if (i > 0)
			fuzzCheck(area(formats[i - 1]) >= area(formats[i]));
		GstCaps *selected = KXCameraKit::Capture::capsForFormat(formats[i]);
		const auto again = KXCameraKit::Capture::formatsFromCaps(selected);
		gst_caps_unref(selected);
		fuzzCheck(again.size() == 1 && again[0].videoDimensions() == formats[i].videoDimensions() &&
			  again[0].encoding() == formats[i].encoding());
	}
	if (auto preferred = KXCameraKit::Capture::preferredFormat(formats))
		fuzzCheck(std::find(formats.begin(), formats.end(), *preferred) != formats.end());
	else
		fuzzCheck(formats.empty());
	return 0;
}
