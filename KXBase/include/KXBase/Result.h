#pragma once

#include <KXBase/CxxStandard.h>

#include <expected>

namespace KXBase {

/// A value or an error.
template<typename T, typename E>
using Result = std::expected<T, E>;

/// The error side of a Result: std::unexpected with a deduction guide of its own, so that
/// Failure(error) compiles also where aliases deduce no arguments (clang before 19).
template<typename E>
struct Failure : std::unexpected<E> {
	using std::unexpected<E>::unexpected;
};
template<typename E>
Failure(E) -> Failure<E>;

} // namespace KXBase
