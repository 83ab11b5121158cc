#pragma once

#include <KXBase/CxxStandard.h>

#include <expected>

namespace KXBase {

/// A value or an error.
template<typename T, typename E>
using Result = std::expected<T, E>;
template<typename E>
using Failure = std::unexpected<E>;

} // namespace KXBase
