#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kxscope {

/// One --port value: a device node and the USB identifiers it is registered with.
struct PortOption {
	std::filesystem::path path;
	std::uint16_t vendorID;
	std::uint16_t productID;

	bool operator==(const PortOption &) const = default;
};

/// Reads "PATH" (the bridge's identifiers) or "PATH:VVVV:PPPP" (hexadecimal identifiers, one to
/// four digits each). Throws a usage Failure on a malformed value.
PortOption parsePortOption(std::string_view text);

/// Throws a run Failure, with the reason, when the path is no terminal: missing, a file, a
/// directory, or a device of another kind. Any thread.
void checkTerminal(const std::filesystem::path &path);

/// Registers each port as a virtual serial port. Throws a run Failure for a path that is no
/// terminal (see checkTerminal()). Main thread.
void registerPorts(const std::vector<PortOption> &ports);

} // namespace kxscope
