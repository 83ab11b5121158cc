#pragma once

#include <KXVocabulary/Value.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace kxscope {

using Json = nlohmann::ordered_json;

/// Where a subcommand prints its events: one JSON object per line with --json, else a line of
/// text per event. Every line is flushed at once, so a reader of a pipe sees events as they
/// happen. The convention every command follows (README, "JSON lines"): `event` first; one
/// shape per event; keys are identifiers (`positionX`, see key()); paths absolute (see path());
/// a string that is not UTF-8 gets a sibling `<key>Bytes` with its bytes in base64; a failure is
/// `{"event":"error","message":...}`. Main thread.
class JsonOutput
{
public:
	explicit JsonOutput(bool json, std::FILE *stream = stdout) : json_(json), stream_(stream) {}

	bool isJson() const { return json_; }
	/// Prints the event as JSON, or the human-readable text.
	void emit(const Json &event, std::string_view text) const;
	/// Prints a human-readable line only; nothing with --json.
	void note(std::string_view text) const;
	/// Prints the failure as an "error" event with --json; nothing otherwise (main() puts the
	/// message on stderr either way).
	void error(std::string_view message) const;

	/// The object as one line. A string member (also in an array, or a nested object) that is
	/// not UTF-8 is printed with U+FFFD in place of the bad bytes, and gets a sibling member
	/// `<key>Bytes`: the string's exact bytes in base64 (for an array, an array of them).
	static std::string line(const Json &event);
	/// A scalar for human-readable text: strings unquoted, null as "-".
	static std::string plain(const Json &value);
	/// The members of an event but "event", one indented "key: value" line each.
	static std::string fields(const Json &event);
	/// A path as events carry it: absolute and lexically normal.
	static std::string path(const std::filesystem::path &path);
	/// A value of the vocabulary as JSON: a record as an object, its members in order.
	static Json json(const KXVocabulary::Value &value);
	/// The event of that name with the record's members after "event".
	static Json event(std::string_view name, const KXVocabulary::Value::Record &record);
	/// A name usable as a key in jq without quotes (KXVocabulary::identifierKey()): "position(x)"
	/// as positionX, "speedLevel(z,normal)" as speedLevelZNormal; an identifier stays as it is.
	static std::string key(std::string_view name);

private:
	void write(const std::string &text) const;

	bool json_;
	std::FILE *stream_;
};

} // namespace kxscope
