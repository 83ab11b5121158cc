#include <KXAcquisitionKit/AcquisitionEvent.h>

#include <nlohmann/json.hpp>

#include <array>

namespace KXAcquisitionKit {

namespace {

constexpr std::array<std::string_view, 10> kindNames{ "planned", "started", "moved",  "captured", "saved",
						      "late",    "skipped", "paused", "resumed",  "ended" };
constexpr std::array<std::string_view, 6> reasonNames{ "completed",   "cancelled",     "device-lost",
						       "camera-lost", "saving-failed", "autofocus-failed" };

} // namespace

/// Any thread.
std::string_view AcquisitionEvent::name(Kind kind)
{
	return kindNames[static_cast<std::size_t>(kind)];
}

/// Any thread.
std::string_view AcquisitionEvent::name(EndReason reason)
{
	return reasonNames[static_cast<std::size_t>(reason)];
}

/// Any thread.
std::string AcquisitionEvent::toJson() const
{
	nlohmann::ordered_json json;
	json["event"] = name(kind);
	json["elapsed"] = elapsed;
	if (frame >= 0) {
		json["frame"] = frame;
		if (timePoint >= 0) {
			json["timePoint"] = timePoint;
			json["position"] = position;
			json["zoom"] = zoom;
			json["plane"] = plane;
		}
	}
	const auto optional = [&](const char *key, const std::optional<double> &value) {
		if (value)
			json[key] = *value;
	};
	optional("slot", slot);
	optional("lateness", lateness);
	optional("frameTime", frameTime);
	optional("x", x);
	optional("y", y);
	optional("z", z);
	json["path"] = path;
	json["framesPlanned"] = framesPlanned;
	json["framesSaved"] = framesSaved;
	if (reason)
		json["reason"] = name(*reason);
	if (!message.empty())
		json["message"] = message;
	return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace KXAcquisitionKit
