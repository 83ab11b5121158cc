#pragma once

#include <KXDeviceKit/Export.h>

#include <KXBase/Data.h>
#include <KXBase/Result.h>
#include <KXSerial/PacketDescriptor.h>
#include <KXSerial/SerialPort.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KXDeviceKit {

using KXBase::Data;
using KXSerial::PacketDescriptorPtr;

/// One serial link to a device: line settings, open and close, routing of unsolicited packets
/// to descriptor handlers, and request exchanges that collect one validated answer per packet.
/// Equal only to itself. Main-thread object, except where a method says otherwise.
class KXDEVICEKIT_EXPORT Connection : public std::enable_shared_from_this<Connection>
{
public:
	enum class RequestError {
		serialPortClosed,
		corruptedData,
		requestTimeout
	};

	/// Validates one answer and returns the bytes to keep, or nothing when it is not valid.
	using Resolve = std::function<std::optional<Data>(const Data &)>;
	using ListCompletion = std::function<void(KXBase::Result<std::vector<Data>, RequestError>)>;
	using Completion = std::function<void(KXBase::Result<Data, RequestError>)>;
	using PacketHandler = std::function<void(const Data &)>;

	static constexpr std::uint32_t baudRate = 115200;
	static constexpr int stopBits = 2;
	static constexpr double answerTimeout = 0.02;
	static constexpr double pauseBeforePacket = 0.001;

	/// Applies the line settings and becomes the port's event receiver; does not open it.
	static std::shared_ptr<Connection> make(KXSerial::SerialPortPtr serialPort);
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	const KXSerial::SerialPortPtr &serialPort() const;
	std::string name() const;
	std::string description() const;
	bool isOpen() const;
	bool isOpenning() const;

	bool open();
	void open(std::function<void(bool)> completion);
	bool openUntilDone();
	void close();
	void cancelAllRequests();

	bool sendData(const Data &data);
	void sendRequest(std::vector<Data> dataArray, PacketDescriptorPtr descriptor, Resolve resolve,
			 ListCompletion completion);
	void sendRequest(Data data, PacketDescriptorPtr descriptor, Resolve resolve, Completion completion);

	void addDescriptor(PacketDescriptorPtr descriptor, PacketHandler handler);
	void removeDescriptor(const PacketDescriptorPtr &descriptor);
	void removeAllDescriptors();
	std::vector<PacketDescriptorPtr> descriptors() const;

	std::function<void()> removalHandler() const;
	void setRemovalHandler(std::function<void()> handler);
	std::function<void()> closeHandler() const;
	void setCloseHandler(std::function<void()> handler);
	PacketHandler receivedDataHandler() const;
	void setReceivedDataHandler(PacketHandler handler);

private:
	explicit Connection(KXSerial::SerialPortPtr serialPort);
	class Private;
	std::shared_ptr<Private> d_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

KXDEVICEKIT_EXPORT const char *toString(Connection::RequestError error);

} // namespace KXDeviceKit
