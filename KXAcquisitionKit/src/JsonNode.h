#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KXAcquisitionKit {

using Json = nlohmann::ordered_json;

/// Thrown inside the reader only, and turned into its ParseError at the top.
struct Broken {
	std::string path;
	std::string reason;
};

/// One JSON value and where it sits, for the reasons of what is wrong with it.
class Node
{
public:
	Node(const Json &value, std::string path) : value_(value), path_(std::move(path)) {}

	const Json &value() const { return value_; }
	const std::string &path() const { return path_; }

	[[noreturn]] void fail(std::string reason) const { throw Broken{ path_, std::move(reason) }; }

	/// The object's members, after checking that it has no others.
	const Node &object(std::initializer_list<std::string_view> allowed) const
	{
		if (!value_.is_object())
			fail("must be an object");
		for (const auto &[key, member] : value_.items())
			if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
				throw Broken{ childPath(key), "is not a member of this object" };
		return *this;
	}
	bool has(std::string_view key) const { return value_.contains(key); }
	Node member(std::string_view key) const
	{
		if (!has(key))
			fail("lacks \"" + std::string(key) + "\"");
		return Node(value_.at(key), childPath(key));
	}
	std::optional<Node> optionalMember(std::string_view key) const
	{
		if (!has(key))
			return std::nullopt;
		return member(key);
	}
	std::vector<Node> array() const
	{
		if (!value_.is_array())
			fail("must be an array");
		std::vector<Node> elements;
		for (std::size_t i = 0; i < value_.size(); ++i)
			elements.emplace_back(value_[i], path_ + "/" + std::to_string(i));
		return elements;
	}

	double number() const
	{
		if (!value_.is_number())
			fail("must be a number");
		const double number = value_.get<double>();
		if (!std::isfinite(number))
			fail("must be a finite number");
		return number;
	}
	/// Integers, also as 5.0, within the 64-bit range.
	std::int64_t integer() const
	{
		if (value_.is_number_unsigned()) {
			if (value_.get<std::uint64_t>() >
			    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
				fail("is too large");
			return static_cast<std::int64_t>(value_.get<std::uint64_t>());
		}
		if (value_.is_number_integer())
			return value_.get<std::int64_t>();
		const double whole = number();
		if (std::trunc(whole) != whole)
			fail("must be a whole number");
		if (std::fabs(whole) >= 9.2e18)
			fail("is too large");
		return static_cast<std::int64_t>(whole);
	}
	bool boolean() const
	{
		if (!value_.is_boolean())
			fail("must be true or false");
		return value_.get<bool>();
	}
	std::string string() const
	{
		if (!value_.is_string())
			fail("must be a string");
		return value_.get<std::string>();
	}

	/// A key as a JSON pointer's step: "~" and "/" escaped, so that every key names itself.
	static std::string escaped(std::string_view key)
	{
		std::string step;
		for (char c : key) {
			if (c == '~')
				step += "~0";
			else if (c == '/')
				step += "~1";
			else
				step += c;
		}
		return step;
	}

private:
	std::string childPath(std::string_view key) const { return path_ + "/" + escaped(key); }

	const Json &value_;
	std::string path_;
};

} // namespace KXAcquisitionKit
