#pragma once

#include <KXBase/Export.h>

#include <string_view>

namespace KXBase {

/// Stops the program with "<file>:<line> [<operation>] <message>" on stderr.
[[noreturn]] KXBASE_EXPORT void fatalError(std::string_view file, int line, std::string_view operation,
					   std::string_view message);

} // namespace KXBase

/// Stops the program for a programming error, naming the source location and the operation.
#define KX_FATAL(operation, message) ::KXBase::fatalError(__FILE__, __LINE__, operation, message)
