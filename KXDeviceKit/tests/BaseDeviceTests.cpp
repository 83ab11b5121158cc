/*
 * Checks device type numbers, the base device and the package helpers against a scripted peer
 * instead of hardware. The package tests build a Probe from plain request lines, send it through a
 * Connection and turn the main run loop until the completion or the peer's request log shows the
 * outcome. The echo script answers a line such as "Qa" with "@a", which Probe then strips or
 * rejects.
 */
#include "ScriptedPeer.h"

#include <KXBase/RunLoop.h>
#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXDeviceKit/Package.h>
#include <KXSerial/SerialPort.h>

#include <gtest/gtest.h>

#include <unordered_set>

using namespace KXDeviceKit;
using KXBase::Data;
using KXBase::RunLoop;
using KXSerial::PacketDescriptor;

namespace {

Data text(std::string_view s) { return Data::fromString(s); }

// One request line, stored without its terminator; data() appends the CR, so "Qa" goes out as
// "Qa\r".
struct TextPacket {
	std::string line;
	Data data() const { return text(line + "\r"); }
};

/// A package of request lines whose answers must not carry an "X".
struct Probe {
	std::vector<TextPacket> lines;
	PacketDescriptorPtr descriptor = PacketDescriptor::withPrefix(text("@"), text("\r"), 8);

	const std::vector<TextPacket> &packets() const { return lines; }
	PacketDescriptorPtr responseDescriptor() const { return descriptor; }
	// Cuts the one-byte prefix and the CR off an answer: "@a\r" has 3 bytes, so one byte from
	// offset 1 is kept, "a". Returning nothing rejects the answer.
	std::optional<Data> resolve(const Data &answer) const
	{
		if (answer.toString().find('X') != std::string::npos)
			return std::nullopt;
		return answer.subdata(1, answer.size() - 2);
	}
};
// Fails the build, rather than a test, when Probe no longer meets the concept that
// sendRequestPackage is used with.
static_assert(RequestPackage<Probe>);

ConnectionPtr openConnection(ScriptedPeer &peer)
{
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	EXPECT_TRUE(connection->open());
	return connection;
}

} // namespace

TEST(DeviceType, RawValuesAndOrder)
{
	EXPECT_EQ(deviceTypeFromRawValue(0), DeviceType::QD640);
	EXPECT_EQ(deviceTypeFromRawValue(1), DeviceType::RZDevice);
	EXPECT_EQ(deviceTypeFromRawValue(2), std::nullopt);
	EXPECT_EQ(deviceTypeFromRawValue(-1), std::nullopt);
	EXPECT_EQ(allDeviceTypes.front(), DeviceType::QD640);
	EXPECT_EQ(rawValue(DeviceType::RZDevice), 1);
}

TEST(BaseDevice, EqualityFollowsTheConnection)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto port = KXSerial::SerialPort::make(peer.path());
	auto shared = Connection::make(port);
	auto a = BaseDevice::make(shared, {}), b = BaseDevice::make(shared, {});
	// A second connection on the same port, so port and name match and only the connection object
	// differs.
	auto other = BaseDevice::make(Connection::make(port), {});
	EXPECT_TRUE(*a == *b);
	EXPECT_EQ(std::hash<BaseDevice>()(*a), std::hash<BaseDevice>()(*b));
	EXPECT_FALSE(*a == *other) << "same port name, different connection";
	EXPECT_EQ(a->name(), port->name());
	EXPECT_FALSE(a->errorHandler());
	// The base class registers nothing, so the connection's descriptor list must stay empty.
	a->registerDescriptors();
	EXPECT_TRUE(shared->descriptors().empty());
}

TEST(BaseDeviceDeathTest, AbstractMembersStop)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto device = BaseDevice::make(Connection::make(KXSerial::SerialPort::make(peer.path())), {});
	// A death test runs its statement in a child process, so the device is still usable for the
	// checks that follow.
	EXPECT_DEATH((void)device->deviceType(), "`deviceType` must be overriden by subclasses");
	EXPECT_DEATH((void)device->isActive(), "`isActive` must be overriden by subclasses");
	EXPECT_DEATH(device->activate(), "`activate\\(_:\\)` must be overriden by subclasses");
	EXPECT_DEATH(device->deactivate(), "`deactivate\\(_:\\)` must be overriden by subclasses");
}

TEST(Package, ThreePacketsGiveThreeResolvedAnswersInOrder)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = openConnection(peer);
	std::optional<KXBase::Result<std::vector<Data>, Connection::RequestError>> result;
	sendRequestPackage(Probe{ { { "Qa" }, { "Qb" }, { "Qc" } } }, *connection, [&](auto r) { result = std::move(r); });
	ASSERT_TRUE(RunLoop::runUntil([&] { return result.has_value(); }, 10));
	ASSERT_TRUE(*result);
	EXPECT_EQ(**result, (std::vector<Data>{ text("a"), text("b"), text("c") }));
}

TEST(Package, RejectedAnswerGivesCorruptedDataOnce)
{
	ScriptedPeer peer(ScriptedPeer::echo);
	auto connection = openConnection(peer);
	int calls = 0;
	std::optional<Connection::RequestError> error;
	// The peer echoes "QX" as "@X\r", which resolve refuses, although the answers before and after
	// it are acceptable.
	sendRequestPackage(Probe{ { { "Qa" }, { "QX" }, { "Qc" } } }, *connection, [&](auto r) {
		++calls;
		if (!r)
			error = r.error();
	});
	ASSERT_TRUE(RunLoop::runUntil([&] { return calls > 0; }, 10));
	// Keeps the loop turning after the first completion, so that a second one would raise the
	// count.
	RunLoop::runFor(0.05);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(error, Connection::RequestError::corruptedData);
}

TEST(Package, SendPackageWritesEveryPacketAndNothingWhenClosed)
{
	ScriptedPeer peer([](const Data &) { return std::nullopt; });
	auto connection = Connection::make(KXSerial::SerialPort::make(peer.path()));
	Probe probe{ { { "W1" }, { "W2" } } };
	sendPackage(probe, *connection); // closed: nothing
	ASSERT_TRUE(connection->open());
	sendPackage(probe, *connection);
	// Waits for two or more requests, then a little longer, so a packet kept from the closed call
	// would spoil the exact comparison.
	ASSERT_TRUE(RunLoop::runUntil([&] { return peer.requests().size() >= 2; }, 10));
	RunLoop::runFor(0.05);
	EXPECT_EQ(peer.requests(), (std::vector<Data>{ text("W1\r"), text("W2\r") }));
}
