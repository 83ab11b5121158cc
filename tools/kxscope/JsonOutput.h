#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

namespace kxscope {

using Json = nlohmann::ordered_json;

/// Where a subcommand prints its events: one JSON object per line with --json, else a line of
/// text per event. Every line is flushed at once, so a reader of a pipe sees events as they
/// happen. Main thread.
class JsonOutput
{
public:
	explicit JsonOutput(bool json, std::FILE *stream = stdout) : json_(json), stream_(stream) {}

	bool isJson() const { return json_; }
	/// Prints the event as JSON, or the human-readable text.
	void emit(const Json &event, std::string_view text) const;
	/// Prints a human-readable line only; nothing with --json.
	void note(std::string_view text) const;

	/// The object as one line; text that is not UTF-8 is replaced rather than refused.
	static std::string line(const Json &event);
	/// A scalar for human-readable text: strings unquoted, null as "-".
	static std::string plain(const Json &value);
	/// The members of an event but "event", one indented "key: value" line each.
	static std::string fields(const Json &event);

private:
	bool json_;
	std::FILE *stream_;
};

} // namespace kxscope
