// Reads arbitrary bytes as the parameter pod a PipeWire camera node sends (PropInfo or Props,
// whole as libpipewire hands them over). A control kept has a plain name and menu items within
// bounds, and any value coerced into it is a number.
#include "FuzzCheck.h"

#include "controls/PipeWireControlInfo.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < sizeof(spa_pod) || size > 65536)
		return 0;
	// Pods arrive eight-byte aligned and complete.
	std::vector<std::uint64_t> storage((size + 7) / 8);
	std::memcpy(storage.data(), data, size);
	const auto *pod = reinterpret_cast<const spa_pod *>(storage.data());
	if (static_cast<std::size_t>(pod->size) + sizeof(spa_pod) > size)
		return 0;
	if (auto control = KXCameraKit::Controls::controlOf(pod)) {
		const auto &c = control->second;
		fuzzCheck(!c.name.empty());
		for (const char ch : c.name)
			fuzzCheck((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
		fuzzCheck(c.menuItems.size() <= 256);
		for (const double wanted : { 0.0, -1e300, 1e300, 0.5, 3.0 })
			fuzzCheck(!std::isnan(c.coerced(wanted)) || std::isnan(c.value) || std::isnan(c.minimum) ||
				  std::isnan(c.maximum) || std::isnan(c.step));
	}
	const auto values = KXCameraKit::Controls::propValuesOf(pod);
	fuzzCheck(values.size() <= 256);
	KXCameraKit::Controls::numberOf(pod);
	return 0;
}
