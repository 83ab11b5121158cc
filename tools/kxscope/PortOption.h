#pragma once

#include <KXVocabulary/PortWords.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace kxscope {

/// One --port value: a device node and the USB identifiers it is registered with.
using PortOption = KXVocabulary::PortName;

/// Reads "PATH" or "PATH:VVVV:PPPP" (see KXVocabulary::parsePortName()). Throws a usage Failure
/// naming the --port value on a malformed one.
PortOption parsePortOption(std::string_view text);

/// Throws a run Failure, with the reason, when the path is no terminal: missing, a file, a
/// directory, or a device of another kind. Any thread.
void checkTerminal(const std::filesystem::path &path);

/// Registers each port as a virtual serial port. Throws a run Failure for a path that is no
/// terminal (see checkTerminal()), before any is registered. Main thread.
void registerPorts(const std::vector<PortOption> &ports);

} // namespace kxscope
