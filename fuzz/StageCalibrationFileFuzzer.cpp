// Reads arbitrary bytes as the stage calibration file, which a user may edit. The parser may only
// refuse; the calibrations it accepts must be valid and come back equal through a save's text.
#include "FuzzCheck.h"

#include <KXAcquisitionKit/StageCalibrationStore.h>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	using Store = KXAcquisitionKit::StageCalibrationStore;
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	const auto calibrations = Store::parse(text);
	if (!calibrations)
		return 0;
	for (const auto &[stage, calibration] : *calibrations) {
		fuzzCheck(!stage.empty());
		fuzzCheck(calibration.isValid());
	}
	const auto again = Store::parse(Store::serialize(*calibrations));
	fuzzCheck(again && *again == *calibrations);
	return 0;
}
