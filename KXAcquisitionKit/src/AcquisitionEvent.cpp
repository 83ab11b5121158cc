/*
 * Gives event kinds and end reasons their text names and writes an event as one JSON object.
 * toJson() takes its "event" and "reason" values from the same name() overloads that callers use,
 * so both show the same words.
 */
#include <KXAcquisitionKit/AcquisitionEvent.h>

#include <nlohmann/json.hpp>

#include <array>

namespace KXAcquisitionKit {

namespace {

// Indexed by the Kind's value, with no range check: the order here has to follow the enum's, or an
// event goes out under another kind's name.
constexpr std::array<std::string_view, 14> kindNames{ "planned", "started", "moved", "captured", "saved",
						      "late", "skipped", "paused", "resumed", "focused",
						      "unfocused", "processing", "processed", "ended" };
constexpr std::array<std::string_view, 7> reasonNames{ "completed", "cancelled", "device-lost", "camera-lost",
						       "saving-failed", "autofocus-failed", "afterwards-failed" };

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
	// One shape for every kind: what does not apply is null, never left out.
	nlohmann::ordered_json json;
	// A negative index means none; 0 is the first frame, position or plane and stays a number.
	const auto index = [](std::int64_t value) { return value >= 0 ? nlohmann::json(value) : nlohmann::json(); };
	const auto optional = [](const std::optional<double> &value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
	// ordered_json writes the keys in the order they are assigned here.
	json["event"] = name(kind);
	json["elapsed"] = elapsed;
	json["frame"] = index(frame);
	json["timePoint"] = index(timePoint);
	json["position"] = index(position);
	json["zoom"] = index(zoom);
	json["plane"] = index(plane);
	json["slot"] = optional(slot);
	json["lateness"] = optional(lateness);
	json["frameTime"] = optional(frameTime);
	json["x"] = optional(x);
	json["y"] = optional(y);
	json["z"] = optional(z);
	json["path"] = path;
	json["framesPlanned"] = framesPlanned;
	json["framesSaved"] = framesSaved;
	const auto text = [](const std::string &value) { return value.empty() ? nlohmann::json() : nlohmann::json(value); };
	json["step"] = text(step);
	json["phase"] = text(phase);
	json["done"] = done ? nlohmann::json(*done) : nlohmann::json();
	json["total"] = total ? nlohmann::json(*total) : nlohmann::json();
	json["output"] = text(output);
	json["reason"] = reason ? nlohmann::json(name(*reason)) : nlohmann::json();
	json["message"] = message.empty() ? nlohmann::json() : nlohmann::json(message);
	// An indent of -1 keeps the object on one line. With the replace handler, bytes that are not
	// valid UTF-8, say in a path, become U+FFFD; the default handler would throw.
	return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace KXAcquisitionKit
