/*
 * Translates between GStreamer caps and the device format list, and picks a default from such a
 * list. formatsFromCaps expands caps into distinct, sorted formats, preferredFormat chooses one,
 * and capsForFormat turns a format back into caps that request it. The functions share no state;
 * what ties them together is the encoding name "MJPG", which stands for image/jpeg in both
 * directions, while other names are passed on as raw video formats.
 */
#include "DeviceFormats.h"

#include <algorithm>

namespace KXCameraKit::Capture {

namespace {

bool isRaw(const CaptureDeviceFormat &format) { return format.encoding() != "MJPG"; }

std::int64_t area(const CaptureDeviceFormat &format)
{
	// Widened before multiplying, since 65536 x 65536 would overflow a 32-bit int.
	return static_cast<std::int64_t>(format.videoDimensions().width) * format.videoDimensions().height;
}

} // namespace

std::optional<CaptureDeviceFormat> preferredFormat(const std::vector<CaptureDeviceFormat> &formats)
{
	const CaptureDeviceFormat *best = nullptr;
	// The criteria apply in order: at least 25 frames per second, larger area, raw over JPEG,
	// higher rate. So 1920x1080 at 30 beats 3840x2160 at 15, although it is smaller. On a full tie
	// the earlier format stays.
	auto better = [](const CaptureDeviceFormat &a, const CaptureDeviceFormat &b) {
		const bool aFast = a.maxFrameRate() >= 25, bFast = b.maxFrameRate() >= 25;
		if (aFast != bFast)
			return aFast;
		if (area(a) != area(b))
			return area(a) > area(b);
		if (isRaw(a) != isRaw(b))
			return isRaw(a);
		return a.maxFrameRate() > b.maxFrameRate();
	};
	for (const auto &format : formats)
		if (format.mediaType() == MediaType::video && (!best || better(format, *best)))
			best = &format;
	if (!best)
		return std::nullopt;
	return *best;
}

std::vector<CaptureDeviceFormat> formatsFromCaps(const GstCaps *caps)
{
	std::vector<CaptureDeviceFormat> formats;
	// ANY caps name no concrete size, so they give an empty list just as null does.
	if (!caps || gst_caps_is_any(caps))
		return formats;
	for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
		const GstStructure *s = gst_caps_get_structure(caps, i);
		int width = 0, height = 0;
		// A size given as a range or list is not a plain int, so the whole structure is skipped.
		if (!gst_structure_get_int(s, "width", &width) || !gst_structure_get_int(s, "height", &height) ||
		    width <= 0 || height <= 0)
			continue;
		// One structure can name several encodings; each becomes a format of its own with the same
		// size and rates.
		std::vector<std::string> encodings;
		if (gst_structure_has_name(s, "image/jpeg")) {
			encodings.push_back("MJPG");
		} else if (gst_structure_has_name(s, "video/x-raw")) {
			const GValue *value = gst_structure_get_value(s, "format");
			if (value && G_VALUE_HOLDS_STRING(value)) {
				encodings.push_back(g_value_get_string(value));
			} else if (value && GST_VALUE_HOLDS_LIST(value)) {
				for (guint k = 0; k < gst_value_list_get_size(value); ++k) {
					const GValue *item = gst_value_list_get_value(value, k);
					if (G_VALUE_HOLDS_STRING(item))
						encodings.push_back(g_value_get_string(item));
				}
			}
		}
		std::vector<FrameRateRange> ranges;
		auto fraction = [](const GValue *v) {
			const int d = gst_value_get_fraction_denominator(v);
			// A zero denominator becomes rate 0, which the filter below removes.
			return d == 0 ? 0.0 : static_cast<double>(gst_value_get_fraction_numerator(v)) / d;
		};
		if (const GValue *rate = gst_structure_get_value(s, "framerate")) {
			// A single rate becomes a range with equal ends, and a list gives one such range per
			// entry: 30/1 and 15/1 become 30 to 30 and 15 to 15.
			if (GST_VALUE_HOLDS_FRACTION(rate)) {
				ranges.push_back({ fraction(rate), fraction(rate) });
			} else if (GST_VALUE_HOLDS_LIST(rate)) {
				for (guint k = 0; k < gst_value_list_get_size(rate); ++k) {
					const GValue *item = gst_value_list_get_value(rate, k);
					if (GST_VALUE_HOLDS_FRACTION(item))
						ranges.push_back({ fraction(item), fraction(item) });
				}
			} else if (GST_VALUE_HOLDS_FRACTION_RANGE(rate)) {
				ranges.push_back({ fraction(gst_value_get_fraction_range_min(rate)),
						   fraction(gst_value_get_fraction_range_max(rate)) });
			}
		}
		std::sort(ranges.begin(), ranges.end(),
			  [](const auto &a, const auto &b) { return a.maxFrameRate > b.maxFrameRate; });
		// A device may report nonsense: a nameless format or a rate that is not positive.
		std::erase_if(encodings, [](const std::string &encoding) { return encoding.empty(); });
		// Written as a negation so that NaN is removed too. A range from 0 to 30 stays, and a
		// format left without ranges is still listed.
		std::erase_if(ranges, [](const FrameRateRange &range) { return !(range.maxFrameRate > 0); });
		for (auto &range : ranges)
			range.minFrameRate = std::max(range.minFrameRate, 0.0);
		for (const auto &encoding : encodings) {
			CaptureDeviceFormat format(MediaType::video, { width, height }, ranges, encoding);
			if (std::find(formats.begin(), formats.end(), format) == formats.end())
				formats.push_back(std::move(format));
		}
	}
	// Largest first, then fastest; the stable sort keeps the caps order among equals.
	std::stable_sort(formats.begin(), formats.end(), [](const auto &a, const auto &b) {
		if (area(a) != area(b))
			return area(a) > area(b);
		return a.maxFrameRate() > b.maxFrameRate();
	});
	return formats;
}

// The caller owns the returned caps and must unref them.
GstCaps *capsForFormat(const CaptureDeviceFormat &format, double frameRate)
{
	const bool jpeg = format.encoding() == "MJPG";
	GstCaps *caps = gst_caps_new_simple(jpeg ? "image/jpeg" : "video/x-raw", "width", G_TYPE_INT,
					    format.videoDimensions().width, "height", G_TYPE_INT,
					    format.videoDimensions().height, nullptr);
	if (!jpeg)
		gst_caps_set_simple(caps, "format", G_TYPE_STRING, format.encoding().c_str(), nullptr);
	// A frameRate of zero or less means the format's fastest rate. If that is not positive either,
	// the framerate field is left out and the caps accept any rate.
	const double rate = frameRate > 0 ? frameRate : format.maxFrameRate();
	if (rate > 0) {
		int numerator = 0, denominator = 1;
		// Caps hold rates as fractions, so 7.5 becomes 15/2.
		gst_util_double_to_fraction(rate, &numerator, &denominator);
		gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, numerator, denominator, nullptr);
	}
	return caps;
}

} // namespace KXCameraKit::Capture
