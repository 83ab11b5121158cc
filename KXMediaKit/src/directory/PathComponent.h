#pragma once

#include <string_view>

namespace KXMediaKit {

/// Whether a name is exactly one path component, so joining it to a directory cannot lead out
/// of that directory: not empty, not "." or "..", no "/" and no NUL.
inline bool isOnePathComponent(std::string_view name)
{
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
	       name.find('\0') == std::string_view::npos;
}

} // namespace KXMediaKit
