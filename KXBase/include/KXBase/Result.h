#pragma once

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
#else
#include <utility>
#include <variant>
#endif

namespace KXBase {

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L

/// A value or an error.
template<typename T, typename E>
using Result = std::expected<T, E>;
template<typename E>
using Failure = std::unexpected<E>;

#else

/// The error side of a Result, for toolchains without std::expected.
template<typename E>
class Failure
{
public:
	explicit Failure(E error) : error_(std::move(error)) {}
	const E &error() const { return error_; }

private:
	E error_;
};

/// A value or an error: the subset of std::expected that the project uses.
template<typename T, typename E>
class Result
{
public:
	Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
	template<typename G>
	Result(Failure<G> failure) : storage_(std::in_place_index<1>, failure.error()) {}

	bool has_value() const { return storage_.index() == 0; }
	explicit operator bool() const { return has_value(); }
	T &value() { return std::get<0>(storage_); }
	const T &value() const { return std::get<0>(storage_); }
	const E &error() const { return std::get<1>(storage_); }
	T &operator*() { return value(); }
	const T &operator*() const { return value(); }
	T *operator->() { return &value(); }
	const T *operator->() const { return &value(); }

private:
	std::variant<T, E> storage_;
};

#endif

} // namespace KXBase
