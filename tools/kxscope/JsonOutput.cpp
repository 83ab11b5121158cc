/*
 * Formats events as JSON or text and writes each with its newline in one call, followed by a
 * flush.
 */
#include "JsonOutput.h"

#include <string>

namespace kxscope {

std::string JsonOutput::line(const Json &event)
{
	// An indent of -1 puts everything on one line, which keeps one event per line.
	return event.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonOutput::plain(const Json &value)
{
	if (value.is_null())
		return "-";
	if (value.is_string())
		return value.get<std::string>();
	// Numbers, booleans, arrays and objects keep their JSON form, so true prints as "true".
	return line(value);
}

std::string JsonOutput::fields(const Json &event)
{
	std::string text;
	for (const auto &[key, value] : event.items()) {
		if (key != "event")
			text += "\n  " + key + ": " + plain(value);
	}
	return text;
}

void JsonOutput::emit(const Json &event, std::string_view text) const
{
	const std::string out = (json_ ? line(event) : std::string(text)) + "\n";
	std::fwrite(out.data(), 1, out.size(), stream_);
	std::fflush(stream_);
}

void JsonOutput::note(std::string_view text) const
{
	if (json_)
		return;
	const std::string out = std::string(text) + "\n";
	std::fwrite(out.data(), 1, out.size(), stream_);
	std::fflush(stream_);
}

} // namespace kxscope
