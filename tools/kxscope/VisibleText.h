#pragma once

#include <string>
#include <string_view>

namespace kxscope {

/// Text from a file as it may reach a terminal: control characters (C0, DEL, C1) and bytes that
/// are not UTF-8 shown as escapes ("\n", "\e", "\x9b", "\u0085"), a backslash doubled, so a
/// picture's description can neither drive the terminal nor forge a line of output. Any thread.
std::string visibleText(std::string_view text);

} // namespace kxscope
