#pragma once

#include <KXSerial/Export.h>
#include <KXSerial/PacketDescriptor.h>

#include <any>
#include <memory>

namespace KXSerial {

/// One request: bytes to write, then wait for a packet matching the response descriptor or for
/// the time-out. Immutable; events name the request object it was handed over as.
class KXSERIAL_EXPORT SerialRequest
{
public:
	static std::shared_ptr<const SerialRequest> make(Data data, std::any userInfo, double timeoutSeconds,
							 PacketDescriptorPtr responseDescriptor)
	{
		return std::shared_ptr<const SerialRequest>(
			new SerialRequest(std::move(data), std::move(userInfo), timeoutSeconds, std::move(responseDescriptor)));
	}

	const Data &data() const { return data_; }
	const std::any &userInfo() const { return userInfo_; }
	double timeoutInterval() const { return timeout_; }
	const PacketDescriptorPtr &responseDescriptor() const { return responseDescriptor_; }

private:
	SerialRequest(Data data, std::any userInfo, double timeout, PacketDescriptorPtr responseDescriptor)
		: data_(std::move(data)), userInfo_(std::move(userInfo)), timeout_(timeout),
		  responseDescriptor_(std::move(responseDescriptor))
	{
	}
	Data data_;
	std::any userInfo_;
	double timeout_;
	PacketDescriptorPtr responseDescriptor_;
};

using SerialRequestPtr = std::shared_ptr<const SerialRequest>;

} // namespace KXSerial
