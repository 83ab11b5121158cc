#pragma once

#include <KXSerial/Export.h>
#include <KXSerial/PacketDescriptor.h>
#include <KXSerial/SerialRequest.h>

#include <string>

namespace KXSerial {

class SerialPort;

/// An error of a port: what failed, with the system's errno where there is one.
struct SerialPortError {
	enum class Code {
		OpenFailed,
		PortBusy,
		PermissionDenied,
		SettingsRejected,
		ReadFailed,
		WriteFailed
	};
	Code code;
	int systemError = 0;
	std::string message;
};

/// Receiver of a port's events. Every event is delivered on the main thread; the defaults do
/// nothing.
class KXSERIAL_EXPORT SerialPortDelegate
{
public:
	virtual ~SerialPortDelegate() = default;

	virtual void serialPortWasOpened(SerialPort &) {}
	virtual void serialPortWasClosed(SerialPort &) {}
	/// The device behind the port is gone (unplugged, or the peer of a pseudo-terminal closed).
	/// The requests it still owed an answer time out right after this event.
	virtual void serialPortWasRemovedFromSystem(SerialPort &) {}
	virtual void serialPortDidEncounterError(SerialPort &, const SerialPortError &) {}
	virtual void serialPortDidReceiveData(SerialPort &, const Data &) {}
	virtual void serialPortDidReceivePacket(SerialPort &, const Data &, const PacketDescriptorPtr &) {}
	virtual void serialPortDidReceiveResponse(SerialPort &, const Data &, const SerialRequestPtr &) {}
	virtual void serialPortRequestDidTimeout(SerialPort &, const SerialRequestPtr &) {}
};

} // namespace KXSerial
