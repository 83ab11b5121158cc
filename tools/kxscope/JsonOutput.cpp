/*
 * Turns events into lines of JSON or text and writes them to the output stream. Vocabulary values
 * become JSON through a recursive visitor, and line() passes every event through withBytes()
 * before serialising it, so that text which is not UTF-8 keeps its exact bytes in base64 beside
 * the readable form. The emitting methods choose by the JSON flag and meet in write(), which ends
 * and flushes each line.
 */
#include "JsonOutput.h"

#include <KXVocabulary/DeviceValues.h>

#include <algorithm>
#include <array>
#include <string>

namespace kxscope {

namespace {

bool isUtf8(std::string_view text)
{
	std::size_t i = 0;
	while (i < text.size()) {
		const auto byte = static_cast<unsigned char>(text[i]);
		// The leading byte tells the length of the sequence: 0xE2 >> 4 is 0xE, hence three bytes.
		// A stray continuation byte such as 0x82 matches no pattern and gets 0, which is rejected
		// below.
		std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2
					       : (byte >> 4) == 0xE	  ? 3
					       : (byte >> 3) == 0x1E	  ? 4
									  : 0;
		if (length == 0 || i + length > text.size())
			return false;
		// The mask keeps the payload bits of the leading byte, 0x0F for three bytes. E2 82 AC thus
		// starts as 0x2, grows to 0x82 and ends as 0x20AC, each continuation byte adding six bits.
		unsigned codePoint = length == 1 ? byte : byte & (0x7F >> length);
		for (std::size_t k = 1; k < length; ++k) {
			const auto next = static_cast<unsigned char>(text[i + k]);
			if ((next & 0xC0) != 0x80)
				return false;
			codePoint = (codePoint << 6) | (next & 0x3F);
		}
		// Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
		constexpr std::array<unsigned, 5> smallest{ 0, 0, 0x80, 0x800, 0x10000 };
		// The table is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must
		// reach, and is refused.
		if (codePoint < smallest[length] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF)
			return false;
		i += length;
	}
	return true;
}

std::string base64(std::string_view bytes)
{
	static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	std::string text;
	for (std::size_t i = 0; i < bytes.size(); i += 3) {
		// Up to three bytes fill a 24-bit group from the top, and missing ones stay zero. The
		// single byte 0x4D gives the group 0x4D0000 and the text "TQ==".
		unsigned group = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
		if (i + 1 < bytes.size())
			group |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
		if (i + 2 < bytes.size())
			group |= unsigned(static_cast<unsigned char>(bytes[i + 2]));
		text += alphabet[(group >> 18) & 0x3F];
		text += alphabet[(group >> 12) & 0x3F];
		text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 0x3F] : '=';
		text += i + 2 < bytes.size() ? alphabet[group & 0x3F] : '=';
	}
	return text;
}

bool isBadString(const Json &value)
{
	return value.is_string() && !isUtf8(value.get_ref<const std::string &>());
}

/// The object with a `<key>Bytes` member after every member that holds a string that is not
/// UTF-8, at every depth.
Json withBytes(const Json &value)
{
	if (value.is_array()) {
		Json copy = Json::array();
		// An array has no keys, so a bad string directly in it gets its sibling from the object
		// that holds the array; the recursion serves objects nested inside.
		for (const auto &element : value)
			copy.push_back(withBytes(element));
		return copy;
	}
	if (!value.is_object())
		return value;
	Json copy = Json::object();
	for (const auto &[name, member] : value.items()) {
		copy[name] = withBytes(member);
		if (isBadString(member)) {
			copy[name + "Bytes"] = base64(member.get_ref<const std::string &>());
		} else if (member.is_array() && std::any_of(member.begin(), member.end(), isBadString)) {
			Json bytes = Json::array();
			// The array of bytes keeps the positions of the original: once one string is bad, the
			// good ones are encoded too and other elements become null. "a" and 5 before a bad
			// string give "YQ==" and null.
			for (const auto &element : member)
				bytes.push_back(element.is_string() ? Json(base64(element.get_ref<const std::string &>())) : Json(nullptr));
			copy[name + "Bytes"] = bytes;
		}
	}
	return copy;
}

} // namespace

std::string JsonOutput::line(const Json &event)
{
	// With the default handler dump() would throw on invalid UTF-8. Replacing loses the bad bytes,
	// which withBytes() has already kept.
	return withBytes(event).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonOutput::plain(const Json &value)
{
	if (value.is_null())
		return "-";
	if (value.is_string())
		return value.get<std::string>();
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

std::string JsonOutput::path(const std::filesystem::path &path)
{
	std::error_code ignored;
	// On an error this overload returns an empty path instead of throwing, and the path is then
	// used as given. Normalising works on the text alone: /a/b/../c becomes /a/c without looking
	// whether b is a link.
	const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
	return (absolute.empty() ? path : absolute).lexically_normal().string();
}

std::string JsonOutput::key(std::string_view name)
{
	return KXVocabulary::identifierKey(name);
}

Json JsonOutput::json(const KXVocabulary::Value &value)
{
	struct Visitor {
		Json operator()(std::monostate) const { return nullptr; }
		Json operator()(bool flag) const { return flag; }
		Json operator()(std::int64_t number) const { return number; }
		Json operator()(double number) const { return number; }
		Json operator()(const std::string &text) const { return text; }
		Json operator()(const KXVocabulary::Value::List &list) const
		{
			Json array = Json::array();
			for (const auto &element : list)
				array.push_back(json(element));
			return array;
		}
		Json operator()(const KXVocabulary::Value::Record &record) const
		{
			Json object = Json::object();
			for (const auto &member : record)
				object[member.name] = json(member.value);
			return object;
		}
	};
	return std::visit(Visitor{}, value.data());
}

Json JsonOutput::event(std::string_view name, const KXVocabulary::Value::Record &record)
{
	// The ordered JSON type keeps insertion order, so the name set here comes first.
	Json event{ { "event", name } };
	for (const auto &member : record)
		event[member.name] = json(member.value);
	return event;
}

void JsonOutput::write(const std::string &text) const
{
	const std::string out = text + "\n";
	std::fwrite(out.data(), 1, out.size(), stream_);
	std::fflush(stream_);
}

void JsonOutput::emit(const Json &event, std::string_view text) const
{
	write(json_ ? line(event) : std::string(text));
}

void JsonOutput::note(std::string_view text) const
{
	if (!json_)
		write(std::string(text));
}

void JsonOutput::error(std::string_view message) const
{
	if (json_)
		write(line(Json{ { "event", "error" }, { "message", message } }));
}

} // namespace kxscope
