#pragma once

#include <KXSerial/Export.h>
#include <KXSerial/PacketDescriptor.h>
#include <KXSerial/SerialPortDelegate.h>
#include <KXSerial/SerialRequest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXSerial {

enum class Parity {
	None,
	Odd,
	Even
};

/// One serial port over a tty device node. Main-thread object, except where a method says
/// it is thread-safe. Events go to the delegate, always on the main thread.
class KXSERIAL_EXPORT SerialPort : public std::enable_shared_from_this<SerialPort>
{
public:
	/// Posted on the default notification center, on the main thread, with the port as object
	/// (a SerialPortPtr) and the SerialPortError under OpenErrorKey, whenever an open fails, for
	/// whoever must tell the user why a port cannot be used (its delegate hears of it as well).
	static constexpr const char *OpenDidFailNotification = "com.corvane.KXSerial.SerialPortOpenDidFail";
	static constexpr const char *OpenErrorKey = "SerialPortError";

	/// A closed port on a device node; the identifiers are those of its USB device, if any.
	static std::shared_ptr<SerialPort> make(std::filesystem::path path, std::optional<std::uint16_t> vendorID = {},
						std::optional<std::uint16_t> productID = {});
	~SerialPort();
	SerialPort(const SerialPort &) = delete;
	SerialPort &operator=(const SerialPort &) = delete;

	/// The device node's last path component ("ttyUSB0"), or "pts/3" for a pseudo-terminal.
	std::string name() const;
	const std::filesystem::path &path() const;
	std::optional<std::uint16_t> usbVendorID() const;
	std::optional<std::uint16_t> usbProductID() const;

	/// Thread-safe.
	bool isOpen() const;
	/// Opens the node in raw mode with exclusive access. isOpen() tells the outcome at once;
	/// exactly one opened or error event follows, after this returns. Main thread only.
	void open();
	/// Drops what is queued and closes; the closed event follows. Main thread only.
	void close();

	std::uint32_t baudRate() const;
	void setBaudRate(std::uint32_t baudRate);
	int numberOfStopBits() const;
	void setNumberOfStopBits(int stopBits);
	Parity parity() const;
	void setParity(Parity parity);

	std::weak_ptr<SerialPortDelegate> delegate() const;
	void setDelegate(std::weak_ptr<SerialPortDelegate> delegate);

	/// Writes the bytes at once; false when closed or when the write fails. Thread-safe.
	bool send(const Data &data);
	/// Queues a request; false when closed. Requests are written one at a time, in queue order,
	/// each ending in one response or time-out event, also when the device goes away (then the
	/// time-outs follow the removed event at once). Thread-safe.
	bool send(SerialRequestPtr request);
	/// Drops the queued requests and the pending one, with no event for any. Thread-safe.
	void cancelAllQueuedRequests();

	void startListening(PacketDescriptorPtr descriptor);
	void stopListening(const PacketDescriptorPtr &descriptor);
	std::vector<PacketDescriptorPtr> packetDescriptors() const;

	/// Called by the port manager when the device node disappeared: the removed event, then a
	/// time-out event for each request still pending or queued. Main thread only.
	void markRemovedFromSystem();

private:
	SerialPort(std::filesystem::path path, std::optional<std::uint16_t> vendorID,
		   std::optional<std::uint16_t> productID);
	class Private;
	std::unique_ptr<Private> d_;
};

using SerialPortPtr = std::shared_ptr<SerialPort>;

} // namespace KXSerial
