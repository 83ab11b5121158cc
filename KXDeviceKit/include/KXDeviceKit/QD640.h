#pragma once

#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/QD640Action.h>
#include <KXDeviceKit/QD640Address.h>
#include <KXDeviceKit/QD640Attribute.h>
#include <KXDeviceKit/QD640Packet.h>
#include <KXDeviceKit/QD640Values.h>

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace KXDeviceKit {

class QD640Delegate;

/// The motorized stage controller: identified by its serial number and version texts, kept
/// current by every frame it sends, activated by a paced load of 48 attributes and a sweep of
/// the four LED corners, commanded with actions while active.
///
/// The tables and the active flag are shared between the main thread (frames, reports), the
/// activation load (a work item on the global queue) and the application: every accessor is
/// thread-safe and returns a snapshot.
class KXDEVICEKIT_EXPORT QD640 : public BaseDevice
{
public:
	using Address = QD640Address;
	using Packet = QD640Packet;
	using Attribute = QD640Attribute;
	using Action = QD640Action;
	using Axis = QD640Axis;
	using MotorMode = QD640MotorMode;
	using Led = QD640Led;
	using LedCorner = QD640LedCorner;
	using LedCornerState = QD640LedCornerState;
	using LensType = QD640LensType;
	using TrayState = QD640TrayState;
	using AttributeValue = QD640Attribute::Value;

	/// The attributes that activation reads, in order.
	static const std::array<Attribute, 48> activationAttributes;
	/// The texts of the exposure levels 0 to 19 ("-10" ... "AUTO" ... "+9").
	static const std::array<std::string_view, 20> exposureTexts;
	/// The pause after each read of the activation load and after each corner of the sweep; the
	/// load also waits up to this long for each read's answer.
	static constexpr double loadPace = 0.01;

	/// The probe and the failable construction, for the device center.
	static const DeviceKind &kind();
	/// Reads serialNumber, then version; the completion gets the texts that were answered, under
	/// "serialNumber" and "version", once, on the main queue.
	static void identify(const ConnectionPtr &connection, std::function<void(IdentificationInfo)> completion);
	/// A device, or nothing unless the table holds both texts.
	static std::shared_ptr<QD640> make(ConnectionPtr connection, const IdentificationInfo &info);
	~QD640() override;

	/// "QD640".
	std::string name() const override;
	DeviceType deviceType() const override;
	bool isActive() const override;
	void registerDescriptors() override;
	/// Tells the controller RemoteConnectStatus 1 and loads every activation attribute; true once
	/// all 48 values and the four corners are known. A call while a load runs is refused (false).
	void activate(ActivationCompletion completion = {}) override;
	/// Tells the controller RemoteConnectStatus 0 and forgets the values (not the corners).
	void deactivate(ActivationCompletion completion = {}) override;
	/// Writes the action's packets while the device is active; drops it otherwise.
	void performAction(const Action &action);

	std::weak_ptr<QD640Delegate> delegate() const;
	void setDelegate(std::weak_ptr<QD640Delegate> delegate);

	const std::string &serialNumber() const;
	const std::string &version() const;
	/// The last decoded value of each attribute.
	std::map<Attribute, AttributeValue> attributeValues() const;
	std::optional<AttributeValue> attributeValue(Attribute attribute) const;
	/// The last known on/off state of each LED corner.
	std::map<LedCorner, bool> leftCornerStatus() const;
	/// The text of the current exposure level, if one is known and in 0 to 19.
	std::optional<std::string_view> exposureLevelString() const;

	/// The exposure text of a level, or nothing outside 0 to 19.
	static std::optional<std::string_view> exposureText(std::int64_t level);

private:
	QD640(ConnectionPtr connection, std::string serialNumber, std::string version);
	class Private;
	std::shared_ptr<Private> d_;
};

using QD640Ptr = std::shared_ptr<QD640>;

} // namespace KXDeviceKit
