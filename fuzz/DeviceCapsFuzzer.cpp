// Builds the caps a camera might report from arbitrary bytes (names, field types and values as
// GStreamer's device providers hand them over) and reads them as the device's formats. Every
// format kept has a positive size and an encoding, the list is largest first, the preferred
// format is one of them, and the caps that select a format read back as that size and encoding.
#include "FuzzCheck.h"

#include "capture/DeviceFormats.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Turns the fuzzer's input into a stream of choices. Reads past the end give zeros, so a short
// input still yields complete values and the same input always builds the same caps.
class Bytes
{
public:
	Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
	std::uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
	// Big-endian, gathered unsigned so that the shifts cannot overflow a signed value: FF FF FF FE
	// gives -2.
	std::int32_t number()
	{
		std::uint32_t value = 0;
		for (int i = 0; i < 4; ++i)
			value = (value << 8) | byte();
		return static_cast<std::int32_t>(value);
	}
	// Small sizes are the interesting ones; a high bit of the first byte gives any 32-bit value.
	std::int32_t size() { return (byte() & 0x80) ? number() : static_cast<std::int32_t>(byte()) * 16; }
	bool empty() const { return offset_ >= size_; }

private:
	const std::uint8_t *data_;
	std::size_t size_;
	std::size_t offset_ = 0;
};

// One byte picks the field's shape: a fixed integer, a range, a string where a number belongs, or
// no field at all. A small size takes two bytes, so 00 28 gives 40 * 16 = 640.
void setSize(GstStructure *s, const char *field, Bytes &in)
{
	switch (in.byte() % 4) {
	case 0: gst_structure_set(s, field, G_TYPE_INT, in.size(), nullptr); break;
	case 1: {
		const int low = in.size(), high = in.size();
		// GStreamer requires a range's minimum to be below its maximum; other pairs leave the
		// field out.
		if (low < high)
			gst_structure_set(s, field, GST_TYPE_INT_RANGE, low, high, nullptr);
		break;
	}
	case 2: gst_structure_set(s, field, G_TYPE_STRING, "wide", nullptr); break;
	default: break;
	}
}

void setFormat(GstStructure *s, Bytes &in)
{
	static const char *const names[] = { "YUY2", "NV12", "BGRA", "I420", "", "GRAY8" };
	switch (in.byte() % 4) {
	case 0: gst_structure_set(s, "format", G_TYPE_STRING, names[in.byte() % 6], nullptr); break;
	case 1: {
		GValue list = G_VALUE_INIT, item = G_VALUE_INIT;
		gst_value_list_init(&list, 0);
		// Zero rounds are possible, which leaves an empty list in the structure.
		for (int n = in.byte() % 4; n > 0; --n) {
			g_value_init(&item, G_TYPE_STRING);
			g_value_set_string(&item, names[in.byte() % 6]);
			// Takes over the item's contents and leaves it zeroed, so g_value_init can be called
			// on it again in the next round.
			gst_value_list_append_and_take_value(&list, &item);
		}
		gst_structure_take_value(s, "format", &list);
		break;
	}
	case 2: gst_structure_set(s, "format", G_TYPE_INT, in.number(), nullptr); break;
	default: break;
	}
}

void setRate(GstStructure *s, Bytes &in)
{
	// Gives -8 to 247, so negative and zero rates occur. The denominator stays within 1 to 16, as
	// a GStreamer fraction must not have a zero one.
	auto numerator = [&] { return static_cast<int>(in.byte()) - 8; };
	auto denominator = [&] { return 1 + in.byte() % 16; };
	switch (in.byte() % 4) {
	case 0: gst_structure_set(s, "framerate", GST_TYPE_FRACTION, numerator(), denominator(), nullptr); break;
	case 1: {
		GValue list = G_VALUE_INIT, item = G_VALUE_INIT;
		gst_value_list_init(&list, 0);
		for (int n = in.byte() % 4; n > 0; --n) {
			g_value_init(&item, GST_TYPE_FRACTION);
			gst_value_set_fraction(&item, numerator(), denominator());
			gst_value_list_append_and_take_value(&list, &item);
		}
		gst_structure_take_value(s, "framerate", &list);
		break;
	}
	case 2: {
		// The extra 1 keeps the upper end above the lower even when the second byte is 0: 30 and 0
		// give 30/1 to 31/1.
		const int a = in.byte(), b = a + in.byte() + 1;
		gst_structure_set(s, "framerate", GST_TYPE_FRACTION_RANGE, a, 1, b, 1, nullptr);
		break;
	}
	default: break;
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	// Initialised once per process; if that fails, every input returns at once.
	static const bool started = gst_init_check(nullptr, nullptr, nullptr);
	if (!started)
		return 0;
	static const char *const kinds[] = { "video/x-raw", "image/jpeg", "video/x-bayer", "audio/x-raw" };
	Bytes in(data, size);
	GstCaps *caps = gst_caps_new_empty();
	// At most six structures, fewer when the bytes run out. An empty input adds none, so empty
	// caps are tried too.
	for (int n = 1 + in.byte() % 6; n > 0 && !in.empty(); --n) {
		GstStructure *s = gst_structure_new_empty(kinds[in.byte() % 4]);
		setSize(s, "width", in);
		setSize(s, "height", in);
		setFormat(s, in);
		setRate(s, in);
		// The caps take ownership of the structure, so the single unref below frees them all.
		gst_caps_append_structure(caps, s);
	}
	const auto formats = KXCameraKit::Capture::formatsFromCaps(caps);
	gst_caps_unref(caps);
	// Multiplied in 64 bits because sizes may be any positive 32-bit value: 65536 x 65536 is
	// already 2^32.
	auto area = [](const KXCameraKit::CaptureDeviceFormat &f) {
		return std::int64_t(f.videoDimensions().width) * f.videoDimensions().height;
	};
	for (std::size_t i = 0; i < formats.size(); ++i) {
		fuzzCheck(formats[i].videoDimensions().width > 0 && formats[i].videoDimensions().height > 0);
		fuzzCheck(!formats[i].encoding().empty());
		// Only a growing area is an error; formats of equal area may come in either order.
		if (i > 0)
			fuzzCheck(area(formats[i - 1]) >= area(formats[i]));
		// The selecting caps must be narrow enough to read back as exactly one format. Only size
		// and encoding are compared, not the frame rate.
		GstCaps *selected = KXCameraKit::Capture::capsForFormat(formats[i]);
		const auto again = KXCameraKit::Capture::formatsFromCaps(selected);
		gst_caps_unref(selected);
		fuzzCheck(again.size() == 1 && again[0].videoDimensions() == formats[i].videoDimensions() &&
			  again[0].encoding() == formats[i].encoding());
	}
	// Checked both ways: a preferred format must come from the list, and having none is allowed
	// only when the list is empty.
	if (auto preferred = KXCameraKit::Capture::preferredFormat(formats))
		fuzzCheck(std::find(formats.begin(), formats.end(), *preferred) != formats.end());
	else
		fuzzCheck(formats.empty());
	return 0;
}
