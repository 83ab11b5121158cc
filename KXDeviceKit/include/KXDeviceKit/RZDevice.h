#pragma once

#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/Package.h>
#include <KXDeviceKit/RZDeviceAction.h>
#include <KXDeviceKit/RZDeviceAddress.h>
#include <KXDeviceKit/RZDeviceArea.h>
#include <KXDeviceKit/RZDeviceAttribute.h>
#include <KXDeviceKit/RZDeviceCapabilities.h>
#include <KXDeviceKit/RZDevicePacket.h>
#include <KXDeviceKit/RZDeviceStatus.h>
#include <KXDeviceKit/RZDeviceValues.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace KXDeviceKit {

class RZDeviceDelegate;

/// The zoom microscope: its register protocol, models and optics tables, activation, attribute
/// polling, heartbeat watchdog, capture button and keypad actions. Main-thread object.
///
/// Its value types live beside it, each in a header of its own (RZDeviceAction.h, ...), and are
/// named here as RZDevice::Action and so on.
class KXDEVICEKIT_EXPORT RZDevice : public BaseDevice
{
public:
	using Address = RZDeviceAddress;
	/// The register of an assigned number, or nothing.
	static std::optional<Address> addressFromRawValue(std::int64_t rawValue);

	using Packet = RZDevicePacket;

	using Model = RZDeviceModel;
	/// The model whose code the serial number is, compared case-insensitively.
	static std::optional<Model> modelForSerialNumber(std::string_view serialNumber);
	static constexpr std::array<Model, 5> allModels{ Model::RZ31, Model::RZ31A, Model::RZ33, Model::RZ45,
							 Model::RZ47 };
	/// "RZ31/RZ41", "RZ31A", ...: also the device's name.
	static std::string_view description(Model model);
	/// The case name: "RZ31", "RZ31A", ...
	static std::string_view name(Model model);
	/// The model of a case name, or nothing.
	static std::optional<Model> modelNamed(std::string_view name);

	using Capabilities = RZDeviceCapabilities;
	static Capabilities capabilities(Model model);

	using Fov = RZDeviceFov;

	using LensType = RZDeviceLensType;
	static constexpr std::array<LensType, 4> allLensTypes{ LensType::x4, LensType::x10, LensType::fl,
							       LensType::flc };
	static std::optional<LensType> lensTypeFromRawValue(std::int64_t rawValue);
	/// "x4", "x10", "fl", "flc".
	static std::string_view name(LensType lensType);

	using Area = RZDeviceArea;

	using LedMode = RZDeviceLedMode;
	static constexpr std::array<LedMode, 7> allLedModes{ LedMode::all, LedMode::mode1, LedMode::mode2,
							     LedMode::mode3, LedMode::mode4, LedMode::mode5,
							     LedMode::automatic };
	static std::optional<LedMode> ledModeFromRawValue(std::int64_t rawValue);
	/// "all", "mode1", ..., "mode5", "auto".
	static std::string_view name(LedMode mode);
	static std::optional<LedMode> ledModeNamed(std::string_view name);

	using Status = RZDeviceStatus;

	using AttributeValue = RZDeviceAttribute::Value;
	/// The value as a user reads it: the text, the number in decimal, the status flags, the
	/// lens type's or the area's name.
	static std::string describe(const AttributeValue &value);

	using Attribute = RZDeviceAttribute;
	/// The nine attributes in case order.
	static const std::array<Attribute, 9> allAttributes;

	using FocusMode = RZDeviceFocusMode;
	static constexpr std::array<FocusMode, 3> allFocusModes{ FocusMode::none, FocusMode::once,
								 FocusMode::automatic };
	static std::optional<FocusMode> focusModeFromRawValue(std::int64_t rawValue);
	/// "none", "once", "auto".
	static std::string_view name(FocusMode mode);
	static std::optional<FocusMode> focusModeNamed(std::string_view name);

	using MenuAction = RZDeviceMenuAction;
	static constexpr std::array<MenuAction, 5> allMenuActions{ MenuAction::enter, MenuAction::up,
								   MenuAction::left, MenuAction::right,
								   MenuAction::down };
	static std::optional<MenuAction> menuActionFromRawValue(std::int64_t rawValue);
	/// "enter", "up", "left", "right", "down".
	static std::string_view name(MenuAction key);
	static std::optional<MenuAction> menuActionNamed(std::string_view name);

	using Action = RZDeviceAction;

	/// Posted on the default notification center when the capture button is pressed; the
	/// object is the device (a std::shared_ptr<RZDevice>).
	static constexpr const char *captureNotification = "com.corvane.KXDeviceKit.RZDevice.capture";
	/// Poll interval of status and lensType, which are polled for as long as the device is active.
	static constexpr double continuousPollInterval = 0.7;
	/// Poll interval of the other attributes, polled after an action until they settle.
	static constexpr double settlingPollInterval = 0.3;
	/// Polls in a row without change after which a settling updater stops.
	static constexpr int unchangedPollLimit = 3;
	/// Time without a heartbeat after which the device counts as lost.
	static constexpr double heartbeatTimeout = 1.2;
	/// The key code that activation and deactivation write to keyco.
	static constexpr std::int64_t activationKeyCode = 0x4F;

	/// The probe and the failable construction, for the device center.
	static const DeviceKind &kind();
	/// Reads serialNumber, then version; the completion gets the texts that were read, under
	/// "serialNumber" and "version", once, on the main queue.
	static void identify(const ConnectionPtr &connection, std::function<void(IdentificationInfo)> completion);
	/// A device, or nothing unless the table holds both texts and the serial number names a model.
	static std::shared_ptr<RZDevice> make(ConnectionPtr connection, const IdentificationInfo &info);
	~RZDevice() override;

	std::string name() const override;
	DeviceType deviceType() const override;
	bool isActive() const override;
	void registerDescriptors() override;
	void activate(ActivationCompletion completion = {}) override;
	void deactivate(ActivationCompletion completion = {}) override;
	/// Writes the action's packets and restarts the updaters of its refresh list. Ignored while
	/// the device is inactive, and for an action that is not valid.
	void performAction(const Action &action);

	std::weak_ptr<RZDeviceDelegate> delegate() const;
	void setDelegate(std::weak_ptr<RZDeviceDelegate> delegate);

	const std::string &serialNumber() const;
	const std::string &version() const;
	Model model() const;
	/// The last known value of each attribute.
	const std::map<Attribute, AttributeValue> &attributeValues() const;
	std::optional<AttributeValue> attributeValue(Attribute attribute) const;

	Capabilities capabilities() const;
	/// The field-of-view table of the model and the current lens type.
	std::optional<std::span<const Fov>> fovs() const;
	/// The row of the current zoom position.
	std::optional<Fov> currentFov() const;
	/// The row numbered by the current focus area.
	std::optional<Fov> fovOfCurrentArea() const;
	/// Gives the row of the zoom position once the position has settled, so that a picture taken
	/// then is never labelled with a position the zoom has left: at once when no update of the
	/// position is running; after an action, once the polls have seen the position change and
	/// then read it twice alike, or once the update ends (three polls without change). Nothing when the device is or becomes inactive, has no table
	/// for its lens, or the zoom is still moving after timeout seconds. Main thread; the
	/// completion runs on the main queue, never inside the call.
	void whenZoomSettled(double timeout, std::function<void(std::optional<Fov>)> completion);
	std::optional<std::string_view> exposureLevelString() const;
	std::optional<double> exposureTime() const;

	/// The field-of-view table of a model and lens type, if it has one.
	static std::optional<std::span<const Fov>> fovTable(Model model, LensType lensType);
	/// The row of a table for a zoom position: the boundary between two rows is the mean of
	/// their positions (integer), and a position on a boundary belongs to the upper row.
	static std::optional<Fov> fov(std::span<const Fov> table, std::int64_t position);
	/// The label of an exposure level on a model, if the model has one for it.
	static std::optional<std::string_view> evDescription(std::int64_t level, Model model);
	/// The exposure time in seconds of an exposure level on a model, if it has one.
	static std::optional<double> exposureTime(std::int64_t level, Model model);

private:
	RZDevice(ConnectionPtr connection, std::string serialNumber, std::string version, Model model);
	class Private;
	std::unique_ptr<Private> d_;
};

inline constexpr std::array<RZDevice::Attribute, 9> RZDevice::allAttributes{
	Attribute::serialNumber,
	Attribute::version,
	Attribute::status,
	Attribute::ledLevel,
	Attribute::position,
	Attribute::lensType,
	Attribute::area,
	Attribute::exposureLevel,
	Attribute::ledMode,
};

using RZDevicePtr = std::shared_ptr<RZDevice>;

} // namespace KXDeviceKit
