#include "PortOption.h"

#include "Failure.h"

#include <KXDeviceKit/DeviceCenter.h>
#include <KXSerial/SerialPortManager.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kxscope {

namespace {

std::optional<std::uint16_t> parseIdentifier(std::string_view text)
{
	if (text.empty() || text.size() > 4)
		return std::nullopt;
	std::uint16_t value = 0;
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

} // namespace

/// Any thread. Nothing is opened: opening a port can reset what is on it. A character device
/// is known by its class in sysfs; pseudo-terminals have none there and pass.
void checkTerminal(const std::filesystem::path &path)
{
	const std::string what = "--port " + path.string() + ": ";
	struct stat status {};
	if (::stat(path.c_str(), &status) != 0)
		throw runFailure(what + (errno == ENOENT ? "no such device node" : std::strerror(errno)));
	if (!S_ISCHR(status.st_mode))
		throw runFailure(what + "not a terminal (a serial port or a pseudo-terminal) but " +
				 (S_ISDIR(status.st_mode) ? "a directory" : S_ISREG(status.st_mode) ? "a regular file" : "no device"));
	const std::filesystem::path subsystem = "/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
						std::to_string(minor(status.st_rdev)) + "/subsystem";
	std::error_code error;
	const std::filesystem::path deviceClass = std::filesystem::read_symlink(subsystem, error);
	if (!error && deviceClass.filename() != "tty")
		throw runFailure(what + "not a terminal (a serial port or a pseudo-terminal) but a device of the class " +
				 deviceClass.filename().string());
}

/// Any thread. A path may itself hold colons: only a trailing ":VVVV:PPPP" of two hexadecimal
/// fields counts as identifiers.
PortOption parsePortOption(std::string_view text)
{
	using KXDeviceKit::DeviceCenter;
	PortOption option{ std::filesystem::path(text), DeviceCenter::bridgeVendorID, DeviceCenter::bridgeProductID };
	const auto productColon = text.rfind(':');
	if (productColon != std::string_view::npos && productColon > 0) {
		const auto vendorColon = text.rfind(':', productColon - 1);
		if (vendorColon != std::string_view::npos) {
			const auto vendor = parseIdentifier(text.substr(vendorColon + 1, productColon - vendorColon - 1));
			const auto product = parseIdentifier(text.substr(productColon + 1));
			if (!vendor || !product)
				throw usageError("--port " + std::string(text) +
						 ": identifiers must be PATH:VVVV:PPPP with 1 to 4 hexadecimal digits each");
			option = { std::filesystem::path(text.substr(0, vendorColon)), *vendor, *product };
		}
	}
	if (option.path.empty())
		throw usageError("--port " + std::string(text) + ": the path is empty");
	return option;
}

/// Main thread.
void registerPorts(const std::vector<PortOption> &ports)
{
	for (const PortOption &port : ports)
		checkTerminal(port.path);
	for (const PortOption &port : ports)
		KXSerial::SerialPortManager::shared().addVirtualPort(port.path, port.vendorID, port.productID);
}

} // namespace kxscope
