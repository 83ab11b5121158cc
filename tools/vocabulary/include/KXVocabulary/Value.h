#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace KXVocabulary {

/// A value as the front ends show it, before each renders it in its own form (a JSON text, a
/// Python object): nothing, a flag, a whole or a real number, a text, a list, or a record of
/// named members in their order. Texts are bytes as the devices gave them; each front end
/// decides what to do with bytes that are not UTF-8.
class Value
{
public:
	struct Member;
	using List = std::vector<Value>;
	using Record = std::vector<Member>;
	using Data = std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Record>;

	/// Nothing (null, None).
	Value() = default;
	explicit Value(bool flag);
	explicit Value(std::int64_t number);
	explicit Value(double number);
	explicit Value(std::string text);
	explicit Value(List list);
	explicit Value(Record record);
	/// A record of these members, in this order.
	static Value record(std::initializer_list<Member> members);

	const Data &data() const { return data_; }
	bool operator==(const Value &) const = default;

private:
	Data data_;
};

/// One member of a record.
struct Value::Member {
	std::string name;
	Value value;

	bool operator==(const Member &) const = default;
};

// Defined once Member is complete: each may destroy the data it started to hold.
inline Value::Value(bool flag) : data_(flag) {}
inline Value::Value(std::int64_t number) : data_(number) {}
inline Value::Value(double number) : data_(number) {}
inline Value::Value(std::string text) : data_(std::move(text)) {}
inline Value::Value(List list) : data_(std::move(list)) {}
inline Value::Value(Record record) : data_(std::move(record)) {}
inline Value Value::record(std::initializer_list<Member> members) { return Value(Record(members)); }

} // namespace KXVocabulary
