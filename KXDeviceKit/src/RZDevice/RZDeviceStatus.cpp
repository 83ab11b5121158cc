#include <KXDeviceKit/RZDeviceStatus.h>

#include <utility>

namespace KXDeviceKit {

/// Maps the five staflag bits; a value that needs a sixth bit is not a status. Any thread.
std::optional<RZDeviceStatus> RZDeviceStatus::fromFlags(std::uint64_t flags)
{
	if (flags >= 32)
		return std::nullopt;
	RZDeviceStatus status;
	status.isForwarding = flags & 16;
	status.isActive = flags & 8;
	status.isFocusing = flags & 4;
	// The firmware sets this bit while the LED is off.
	status.isLedOn = !(flags & 2);
	status.isFinished = flags & 1;
	return status;
}

/// Each flag with its label and a mark for true or false. Any thread.
std::string RZDeviceStatus::debugDescription() const
{
	const std::pair<const char *, bool> fields[] = {
		{ "🎚", isActive },
		{ "👌", isFinished },
		{ "🔜", isForwarding },
		{ "👀", isFocusing },
		{ "🔦", isLedOn },
	};
	std::string text;
	for (const auto &[label, set] : fields) {
		if (!text.empty())
			text += ", ";
		text += label;
		text += "=";
		text += set ? "⭕️" : "❌";
	}
	return text;
}

} // namespace KXDeviceKit
