#pragma once

#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/DeviceType.h>
#include <KXDeviceKit/Export.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

namespace KXDeviceKit {

/// A decoded value of an identification table.
using IdentificationValue = std::variant<bool, std::int64_t, double, std::string>;
/// What a device kind's probe answered, keyed by the attribute's case name ("serialNumber").
/// An attribute that was not answered is absent.
using IdentificationInfo = std::map<std::string, IdentificationValue>;

/// The device abstraction: a device kind derives from it. Devices are equal when they are built
/// on the same Connection. Main-thread object.
class KXDEVICEKIT_EXPORT BaseDevice : public std::enable_shared_from_this<BaseDevice>
{
public:
	using ActivationCompletion = std::function<void(bool)>;

	/// The base form of the failable construction: never fails and ignores the table.
	static std::shared_ptr<BaseDevice> make(ConnectionPtr connection, const IdentificationInfo &info);
	explicit BaseDevice(ConnectionPtr connection);
	virtual ~BaseDevice();
	BaseDevice(const BaseDevice &) = delete;
	BaseDevice &operator=(const BaseDevice &) = delete;

	const ConnectionPtr &connection() const { return connection_; }

	virtual std::string name() const;
	virtual DeviceType deviceType() const;
	virtual bool isActive() const;
	virtual std::function<void()> errorHandler() const;
	virtual void setErrorHandler(std::function<void()> handler);
	/// Registers the descriptors of the packets that the device sends unasked.
	virtual void registerDescriptors();
	virtual void activate(ActivationCompletion completion = {});
	virtual void deactivate(ActivationCompletion completion = {});

	bool operator==(const BaseDevice &other) const { return connection_ == other.connection_; }

private:
	ConnectionPtr connection_;
	std::function<void()> errorHandler_;
};

using BaseDevicePtr = std::shared_ptr<BaseDevice>;

/// What the device center needs of a device kind: its probe and its failable construction.
struct DeviceKind {
	DeviceType type;
	/// Reads the identifying values on an open connection; the completion runs once, on the
	/// main queue.
	std::function<void(const ConnectionPtr &, std::function<void(IdentificationInfo)>)> identify;
	/// Builds the device from the table, or nothing when the table is not of this kind.
	std::function<BaseDevicePtr(const ConnectionPtr &, const IdentificationInfo &)> make;
};

} // namespace KXDeviceKit

template<>
struct std::hash<KXDeviceKit::BaseDevice> {
	std::size_t operator()(const KXDeviceKit::BaseDevice &device) const noexcept
	{
		return std::hash<const void *>()(device.connection().get());
	}
};
