// Feeds arbitrary bytes to the stage controller's frame store as the frame listener would: the
// input is cut after each CR into frames of at most 19 bytes, and a control byte between
// frames starts or ends a load or deactivates. Checks that the tables hold only attributes with
// values of their type, at most four corners, and that a failed load leaves both tables empty.
#include "FuzzCheck.h"

#include "QD640/QD640FrameStore.h"

#include <cstdint>
#include <cstdlib>

using KXBase::Data;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::qd640::FrameStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	FrameStore store;
	Data frame;
	for (std::size_t i = 0; i < size; ++i) {
		const std::uint8_t byte = bytes[i];
		// Bytes 0x01 to 0x03 outside a frame are commands, not frame bytes.
		if (frame.empty() && byte >= 0x01 && byte <= 0x03) {
			if (byte == 0x01) {
				store.beginLoading();
			} else if (byte == 0x02) {
				if (!store.finishLoading(3, 1)) {
					fuzzCheck(store.values().empty());
					fuzzCheck(store.corners().empty());
				}
			} else {
				store.deactivate();
				fuzzCheck(!store.isActive());
			}
			continue;
		}
		frame.append(byte);
		if (byte != '\r' && frame.size() < 19)
			continue;
		const auto update = store.handleFrame(frame);
		if (update) {
			fuzzCheck(update->wasActive == store.isActive());
			const auto value = store.value(update->attribute);
			fuzzCheck(value.has_value());
			fuzzCheck(update->attribute.value({ frame }) == value);
		}
		frame.clear();
	}
	const auto values = store.values();
	fuzzCheck(store.corners().size() <= 4);
	for (const auto &[attribute, value] : values) {
		fuzzCheck(attribute.address().has_value());
		if (attribute.kind() == QD640Attribute::Kind::ledCorner)
			fuzzCheck(std::holds_alternative<KXDeviceKit::QD640LedCorner>(value));
		if (attribute.kind() == QD640Attribute::Kind::ledCornerState)
			fuzzCheck(std::holds_alternative<bool>(value));
	}
	return 0;
}
