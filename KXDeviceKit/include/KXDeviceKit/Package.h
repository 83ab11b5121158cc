#pragma once

#include <KXDeviceKit/Connection.h>

#include <concepts>
#include <optional>
#include <ranges>
#include <vector>

namespace KXDeviceKit {

/// A packet: the exact bytes written to the serial link.
template<typename P>
concept DataPacket = requires(const P &packet)
{
	{
		packet.data()
		} -> std::convertible_to<Data>;
};

/// Something written as a list of packets, in order.
template<typename P>
concept Package = requires(const P &package)
{
	{
		package.packets()
		} -> std::ranges::input_range;
	requires DataPacket<std::ranges::range_value_t<decltype(package.packets())>>;
};

/// A package whose packets are requests, each answered by a packet framed by
/// responseDescriptor() and validated by resolve().
template<typename P>
concept RequestPackage = Package<P> && requires(const P &package, const Data &answer)
{
	{
		package.responseDescriptor()
		} -> std::convertible_to<PacketDescriptorPtr>;
	{
		package.resolve(answer)
		} -> std::same_as<std::optional<Data>>;
};

/// The bytes of every packet of a package, in order.
template<Package P>
std::vector<Data> packetData(const P &package)
{
	std::vector<Data> dataArray;
	for (const auto &packet : package.packets())
		dataArray.push_back(packet.data());
	return dataArray;
}

/// Writes every packet of the package, in order, with no pause and no answer. Writes only while
/// the port is open. Runs on the caller's thread.
template<Package P>
void sendPackage(const P &package, Connection &connection)
{
	for (const Data &data : packetData(package))
		connection.sendData(data);
}

/// One request exchange of the package's packets; the completion gets one resolved answer per
/// packet, in order, or one error, always on the main queue.
template<RequestPackage P>
void sendRequestPackage(const P &package, Connection &connection, Connection::ListCompletion completion)
{
	connection.sendRequest(
		packetData(package), package.responseDescriptor(),
		[package](const Data &answer) { return package.resolve(answer); },
		std::move(completion));
}

} // namespace KXDeviceKit
