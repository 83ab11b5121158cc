/*
 * Reads port names, checks that a path leads to a terminal, registers virtual ports and words the
 * failures to open one. The calls build on each other: parsePortName() judges the text alone,
 * terminalRefusal() then looks at the file system, and addVirtualPorts() registers without
 * checking again. openFailureText() stands apart and serves ports whose opening failed later.
 */
#include <KXVocabulary/PortWords.h>

#include <KXVocabulary/WordError.h>

#include <KXDeviceKit/DeviceCenter.h>
#include <KXSerial/SerialPortManager.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace KXVocabulary {

namespace {

std::optional<std::uint16_t> parseIdentifier(std::string_view text)
{
	// Four hexadecimal digits reach at most FFFF, so the value always fits 16 bits. from_chars
	// takes no 0x prefix: in 0x1A it stops at the x and the text is refused.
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
std::optional<std::string> terminalRefusal(const std::filesystem::path &path)
{
	struct stat status {};
	// stat follows symbolic links, so a link to a serial port is judged by the device it points
	// to.
	if (::stat(path.c_str(), &status) != 0)
		return errno == ENOENT ? "no such device node" : std::strerror(errno);
	if (!S_ISCHR(status.st_mode))
		return std::string("not a terminal (a serial port or a pseudo-terminal) but ") +
		       (S_ISDIR(status.st_mode) ? "a directory" : S_ISREG(status.st_mode) ? "a regular file"
											  : "no device");
	// A device with major 188 and minor 0 gives /sys/dev/char/188:0/subsystem, a link whose last
	// component is the class, tty for a terminal.
	const std::filesystem::path subsystem = "/sys/dev/char/" + std::to_string(major(status.st_rdev)) + ":" +
						std::to_string(minor(status.st_rdev)) + "/subsystem";
	std::error_code error;
	const std::filesystem::path deviceClass = std::filesystem::read_symlink(subsystem, error);
	if (!error && deviceClass.filename() != "tty")
		return "not a terminal (a serial port or a pseudo-terminal) but a device of the class " +
		       deviceClass.filename().string();
	return std::nullopt;
}

/// Any thread. A path may itself hold colons: only a trailing ":VVVV:PPPP" of two hexadecimal
/// fields counts as identifiers.
PortName parsePortName(std::string_view text)
{
	using KXDeviceKit::DeviceCenter;
	PortName name{ std::filesystem::path(text), DeviceCenter::bridgeVendorID, DeviceCenter::bridgeProductID };
	const auto productColon = text.rfind(':');
	// With the colon at position 0, productColon - 1 below would wrap to npos and the search would
	// cover the whole text.
	if (productColon != std::string_view::npos && productColon > 0) {
		const auto vendorColon = text.rfind(':', productColon - 1);
		if (vendorColon != std::string_view::npos) {
			// /dev/ttyUSB0:12:abcd has its colons at positions 12 and 15, so the vendor is the 15
			// - 12 - 1 = 2 characters "12", read as 0x0012, and the product is 0xABCD.
			const auto vendor = parseIdentifier(text.substr(vendorColon + 1, productColon - vendorColon - 1));
			const auto product = parseIdentifier(text.substr(productColon + 1));
			if (!vendor || !product)
				throw WordError("identifiers must be PATH:VVVV:PPPP with 1 to 4 hexadecimal digits each");
			name = { std::filesystem::path(text.substr(0, vendorColon)), *vendor, *product };
		}
	}
	// Checked after the split, since ":12:abcd" is not empty as a text but leaves no path.
	if (name.path.empty())
		throw WordError("the path is empty");
	return name;
}

/// Main thread.
void addVirtualPorts(const std::vector<PortName> &ports)
{
	for (const PortName &port : ports)
		KXSerial::SerialPortManager::shared().addVirtualPort(port.path, port.vendorID, port.productID);
}

std::string openFailureText(const KXSerial::SerialPort &port, const KXSerial::SerialPortError &error)
{
	using KXDeviceKit::DeviceCenter;
	const std::string what = "cannot open " + port.path().string() + ": ";
	switch (error.code) {
	case KXSerial::SerialPortError::Code::PermissionDenied:
		return what + "permission denied; the user needs read and write access to it, usually by joining the "
			      "dialout group (sudo usermod -aG dialout $USER, then log in again)";
	case KXSerial::SerialPortError::Code::PortBusy:
		return what + "busy, another program holds it open; it is tried again as identification retries (" +
		       std::to_string(DeviceCenter::retryMax) + " attempts, " +
		       std::to_string(int(DeviceCenter::retryInterval)) + " s apart)";
	default:
		return what + error.message;
	}
}

} // namespace KXVocabulary
