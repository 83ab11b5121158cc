#pragma once

#include "files/UniformType.h"

#include <KXBase/URL.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace KXMediaKit {

/// "yyyyMMddHHmmss.SSS" in local time, milliseconds truncated, ASCII digits in any locale.
/// Any thread.
std::string timestampName(std::chrono::system_clock::time_point time);

/// Whether an info text can be part of a file name without leaving its directory: no "/", no
/// NUL, and not "." or "..". Any thread.
bool isSafeInfo(std::string_view info);

/// directory / (timestamp ["_" info] "." preferred extension); nothing when the type has no
/// extension or the info is unsafe. Any thread.
std::optional<KXBase::URL> mediaFileURL(const KXBase::URL &directory, const UniformType &type,
					const std::optional<std::string> &info, std::chrono::system_clock::time_point time);

} // namespace KXMediaKit
