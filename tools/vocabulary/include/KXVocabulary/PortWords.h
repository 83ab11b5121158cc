#pragma once

#include <KXSerial/SerialPort.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXVocabulary {

/// A serial port as words name it: a device node and the USB identifiers it is registered with.
struct PortName {
	std::filesystem::path path;
	std::uint16_t vendorID;
	std::uint16_t productID;

	bool operator==(const PortName &) const = default;
};

/// Reads "PATH" (the bridge's identifiers) or "PATH:VVVV:PPPP" (hexadecimal identifiers, one to
/// four digits each). Throws a WordError on a malformed text. Any thread.
PortName parsePortName(std::string_view text);

/// Why the path is no terminal (missing, a file, a directory, or a device of another kind), or
/// nothing when it is one. Any thread.
std::optional<std::string> terminalRefusal(const std::filesystem::path &path);

/// Registers each port as a virtual serial port; the caller checked them with
/// terminalRefusal(). Main thread.
void addVirtualPorts(const std::vector<PortName> &ports);

/// Why a port cannot be opened and what to do about it, for a person to read: which port, why,
/// and what to do.
std::string openFailureText(const KXSerial::SerialPort &port, const KXSerial::SerialPortError &error);

} // namespace KXVocabulary
