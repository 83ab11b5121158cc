#pragma once

#include <KXDeviceKit/BaseDevice.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/Package.h>

#include <KXBase/OptionSet.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KXDeviceKit {

class RZDeviceDelegate;

/// The zoom microscope: its register protocol, models and optics tables, activation, attribute
/// polling, heartbeat watchdog, capture button and keypad actions. Main-thread object.
class KXDEVICEKIT_EXPORT RZDevice : public BaseDevice
{
public:
	/// The register map.
	enum class Address : std::int32_t {
		staflag = 0x00,
		keyco = 0x01,
		keych = 0x02,
		afsta = 0x03,
		mtsta = 0x04,
		ledmax = 0x05,
		ledlv = 0x06,
		magnih = 0x07,
		magnil = 0x08,
		oposih = 0x09,
		oposil = 0x0A,
		routeh = 0x0B,
		routel = 0x0C,
		lenstyp = 0x0D,
		afarea = 0x0E,
		ledMode = 0x10,
		ev = 0x16,
		assignPosH = 0x18,
		assignPosL = 0x19,
		sn9 = 0x23,
		sn8 = 0x24,
		sn7 = 0x25,
		sn6 = 0x26,
		sn5 = 0x27,
		sn4 = 0x28,
		sn3 = 0x29,
		sn2 = 0x2A,
		sn1 = 0x2B,
		sn0 = 0x2C,
		ver2 = 0x2D,
		ver1 = 0x2E,
		ver0 = 0x2F,
		test = 0xFFF,
	};
	/// The register of an assigned number, or nothing.
	static std::optional<Address> addressFromRawValue(std::int64_t rawValue);

	/// One register request: its bytes are the mode letter, the word as "%04X" and CR.
	class KXDEVICEKIT_EXPORT Packet
	{
	public:
		enum class Mode { readValue, readChar, writeValue };

		/// value: the byte to write (0-255), absent for reads.
		constexpr Packet(Mode mode, Address address, std::optional<std::int64_t> value = std::nullopt)
			: mode_(mode), address_(address), value_(value)
		{
		}

		constexpr Mode mode() const { return mode_; }
		constexpr Address address() const { return address_; }
		constexpr std::optional<std::int64_t> value() const { return value_; }
		/// The request as text, CR included.
		std::string text() const;
		Data data() const;

		bool operator==(const Packet &) const = default;

	private:
		Mode mode_;
		Address address_;
		std::optional<std::int64_t> value_;
	};

	enum class Model { RZ31, RZ31A, RZ33, RZ45, RZ47 };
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

	/// Features of a model, as an option set.
	class KXDEVICEKIT_EXPORT Capabilities : public KXBase::OptionSet<Capabilities, std::int64_t>
	{
	public:
		using OptionSet::OptionSet;

		static const Capabilities exposure;
		static const Capabilities menu;
		static const Capabilities status;
		static const Capabilities freeze;
		static const Capabilities videoRatio;
		static const Capabilities ledMode;
		static const Capabilities awbMod;

		struct NamedMember;
		/// Every member with its name ("exposure", "menu", ...), in bit order.
		static std::span<const NamedMember> namedMembers();
		/// The member of a name, or nothing.
		static std::optional<Capabilities> memberNamed(std::string_view name);
		/// The names of the members that are set, in bit order.
		std::vector<std::string_view> memberNames() const;
		/// "[.menu, .status]": the members that are set, in bit order.
		std::string debugDescription() const;
	};
	static Capabilities capabilities(Model model);

	/// One row of a field-of-view table.
	struct Fov {
		double value;
		double workingDistance;
		/// The zoom position (the position attribute's scale) at which the row applies.
		std::int64_t position;

		bool operator==(const Fov &) const = default;
	};

	enum class LensType : std::int64_t { x4 = 0, x10 = 1, fl = 2, flc = 3 };
	static constexpr std::array<LensType, 4> allLensTypes{ LensType::x4, LensType::x10, LensType::fl,
							       LensType::flc };
	static std::optional<LensType> lensTypeFromRawValue(std::int64_t rawValue);
	/// "x4", "x10", "fl", "flc".
	static std::string_view name(LensType lensType);

	/// The focus area: a numbered one, all of the picture or the local one.
	class KXDEVICEKIT_EXPORT Area
	{
	public:
		enum class Kind { numbered, all, local };
		static constexpr std::int64_t allWireValue = 0x1A;
		static constexpr std::int64_t localWireValue = 0x1B;

		static constexpr Area area(std::int64_t number) { return Area(Kind::numbered, number); }
		static constexpr Area areaAll() { return Area(Kind::all, 0); }
		static constexpr Area areaLocal() { return Area(Kind::local, 0); }
		/// The area of an afarea register value.
		static constexpr Area fromWireValue(std::int64_t value)
		{
			return value == allWireValue ? areaAll() : value == localWireValue ? areaLocal() : area(value);
		}

		constexpr Kind kind() const { return kind_; }
		/// n for area(n), else nothing.
		constexpr std::optional<std::int64_t> number() const
		{
			return kind_ == Kind::numbered ? std::optional(number_) : std::nullopt;
		}
		/// The afarea register value; area(26) and area(27) coincide with the two named areas.
		constexpr std::int64_t wireValue() const
		{
			return kind_ == Kind::all ? allWireValue : kind_ == Kind::local ? localWireValue : number_;
		}

		/// "area(5)", "areaAll", "areaLocal".
		std::string description() const;
		/// The area of a description, or nothing; area(n) takes 0-255.
		static std::optional<Area> named(std::string_view description);

		bool operator==(const Area &) const = default;

	private:
		constexpr Area(Kind kind, std::int64_t number) : kind_(kind), number_(number) {}
		Kind kind_;
		std::int64_t number_;
	};

	/// automatic stands for the mode named "auto", a reserved word here.
	enum class LedMode : std::int64_t { all = 0, mode1, mode2, mode3, mode4, mode5, automatic };
	static constexpr std::array<LedMode, 7> allLedModes{ LedMode::all,   LedMode::mode1, LedMode::mode2,
							     LedMode::mode3, LedMode::mode4, LedMode::mode5,
							     LedMode::automatic };
	static std::optional<LedMode> ledModeFromRawValue(std::int64_t rawValue);
	/// "all", "mode1", ..., "mode5", "auto".
	static std::string_view name(LedMode mode);
	static std::optional<LedMode> ledModeNamed(std::string_view name);

	/// The status flags (staflag).
	struct KXDEVICEKIT_EXPORT Status {
		bool isActive = false;
		bool isFinished = false;
		bool isForwarding = false;
		bool isFocusing = false;
		bool isLedOn = false;

		/// The flags of a staflag value, or nothing for a value of 32 or more. Bit 1 set means
		/// the LED is off.
		static std::optional<Status> fromFlags(std::uint64_t flags);
		/// "🎚=⭕️, 👌=❌, ...".
		std::string debugDescription() const;

		bool operator==(const Status &) const = default;
	};

	/// A decoded attribute value: text (serialNumber, version), an integer (ledLevel, position,
	/// exposureLevel, ledMode), a Status, a LensType or an Area.
	using AttributeValue = std::variant<std::string, std::int64_t, Status, LensType, Area>;
	/// The value as a user reads it: the text, the number in decimal, the status flags, the
	/// lens type's or the area's name.
	static std::string describe(const AttributeValue &value);

	/// A readable attribute; a request package of register reads.
	class KXDEVICEKIT_EXPORT Attribute
	{
	public:
		enum Case : std::int32_t {
			serialNumber,
			version,
			status,
			ledLevel,
			position,
			lensType,
			area,
			exposureLevel,
			ledMode,
		};

		constexpr Attribute(Case value) : case_(value) {}
		constexpr operator Case() const { return case_; }
		static std::optional<Attribute> fromRawValue(std::int64_t rawValue);
		constexpr std::int32_t rawValue() const { return case_; }
		/// The case name: "serialNumber", "version", ...
		std::string_view name() const;
		/// The attribute of a case name, or nothing.
		static std::optional<Attribute> named(std::string_view name);

		/// The reads, in order, all without a value.
		std::span<const Packet> packets() const;
		/// Answers: "@", at most two payload bytes, CR. One descriptor shared by every request.
		PacketDescriptorPtr responseDescriptor() const;
		/// The payload of one framed answer, or nothing when it has none.
		std::optional<Data> resolve(const Data &answer) const;
		/// The value of one completed read from its payloads in request order, or nothing.
		std::optional<AttributeValue> value(const std::vector<Data> &payloads) const;

	private:
		Case case_;
	};
	/// The nine attributes in case order.
	static const std::array<Attribute, 9> allAttributes;

	/// automatic stands for the mode named "auto", a reserved word here.
	enum class FocusMode : std::int64_t { none = 0, once = 1, automatic = 2 };
	static constexpr std::array<FocusMode, 3> allFocusModes{ FocusMode::none, FocusMode::once,
								 FocusMode::automatic };
	static std::optional<FocusMode> focusModeFromRawValue(std::int64_t rawValue);
	/// "none", "once", "auto".
	static std::string_view name(FocusMode mode);
	static std::optional<FocusMode> focusModeNamed(std::string_view name);

	/// The menu keys; their key numbers are up 1, down 2, left 3, right 4 (not the case order).
	enum class MenuAction : std::int64_t { enter = 0, up = 1, left = 2, right = 3, down = 4 };
	static constexpr std::array<MenuAction, 5> allMenuActions{ MenuAction::enter, MenuAction::up,
								   MenuAction::left, MenuAction::right,
								   MenuAction::down };
	static std::optional<MenuAction> menuActionFromRawValue(std::int64_t rawValue);
	/// "enter", "up", "left", "right", "down".
	static std::string_view name(MenuAction key);
	static std::optional<MenuAction> menuActionNamed(std::string_view name);

	/// A command: key codes or a setting register written without an answer; a package of
	/// write packets. Bool payloads: true presses the key, false releases it.
	class KXDEVICEKIT_EXPORT Action
	{
	public:
		/// goTo stands for the case named "goto", a reserved word here.
		enum class Kind {
			goTo,
			zoomIn,
			zoomOut,
			stepZoomIn,
			stepZoomOut,
			ledLevelUp,
			ledLevelDown,
			setFocusArea,
			focus,
			menu,
			setLedMode,
			resetMotor,
			toggleLed,
			stopFocus,
			freeze,
			nextExposureLevel,
			lastExposureLevel,
			sharpness,
			awb,
			nextDisplayedInfo,
			nextStatus,
			videoRatio,
		};
		using Payload = std::variant<std::monostate, std::int64_t, bool, Area, FocusMode, MenuAction, LedMode>;

		/// position: 0-65535.
		static Action goTo(std::int64_t position) { return Action(Kind::goTo, position); }
		static Action zoomIn(bool press) { return Action(Kind::zoomIn, press); }
		static Action zoomOut(bool press) { return Action(Kind::zoomOut, press); }
		static Action stepZoomIn(bool press) { return Action(Kind::stepZoomIn, press); }
		static Action stepZoomOut(bool press) { return Action(Kind::stepZoomOut, press); }
		static Action ledLevelUp(bool press) { return Action(Kind::ledLevelUp, press); }
		static Action ledLevelDown(bool press) { return Action(Kind::ledLevelDown, press); }
		/// A numbered area takes 0-255.
		static Action setFocusArea(Area area) { return Action(Kind::setFocusArea, area); }
		static Action focus(FocusMode mode) { return Action(Kind::focus, mode); }
		static Action menu(MenuAction key) { return Action(Kind::menu, key); }
		static Action setLedMode(LedMode mode) { return Action(Kind::setLedMode, mode); }
		static Action resetMotor() { return Action(Kind::resetMotor); }
		static Action toggleLed() { return Action(Kind::toggleLed); }
		static Action stopFocus() { return Action(Kind::stopFocus); }
		static Action freeze() { return Action(Kind::freeze); }
		static Action nextExposureLevel() { return Action(Kind::nextExposureLevel); }
		static Action lastExposureLevel() { return Action(Kind::lastExposureLevel); }
		static Action sharpness() { return Action(Kind::sharpness); }
		static Action awb() { return Action(Kind::awb); }
		static Action nextDisplayedInfo() { return Action(Kind::nextDisplayedInfo); }
		static Action nextStatus() { return Action(Kind::nextStatus); }
		static Action videoRatio() { return Action(Kind::videoRatio); }

		/// Every kind in declaration order.
		static const std::array<Kind, 22> allKinds;
		/// The case name: "goto", "zoomIn", ...
		static std::string_view name(Kind kind);
		/// The kind of a case name, or nothing.
		static std::optional<Kind> kindNamed(std::string_view name);

		Kind kind() const { return kind_; }
		const Payload &payload() const { return payload_; }
		std::string_view name() const { return name(kind_); }
		/// The case with its payload: "goto(4660)", "zoomIn(true)", "setFocusArea(areaAll)".
		std::string description() const;
		/// Whether the payload fits its register bytes (goTo 0-65535, a numbered area 0-255).
		bool isValid() const;
		/// The writes, in order; none for an action that is not valid.
		std::vector<Packet> packets() const;
		/// The attributes whose updaters the action restarts, in order.
		std::vector<Attribute> refreshList() const;

		bool operator==(const Action &) const = default;

	private:
		explicit Action(Kind kind, Payload payload = {}) : kind_(kind), payload_(std::move(payload)) {}
		Kind kind_;
		Payload payload_;
	};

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

struct RZDevice::Capabilities::NamedMember {
	Capabilities member;
	std::string_view name;
};

inline constexpr RZDevice::Capabilities RZDevice::Capabilities::exposure{ 1 };
inline constexpr RZDevice::Capabilities RZDevice::Capabilities::menu{ 2 };
inline constexpr RZDevice::Capabilities RZDevice::Capabilities::status{ 4 };
inline constexpr RZDevice::Capabilities RZDevice::Capabilities::freeze{ 8 };
inline constexpr RZDevice::Capabilities RZDevice::Capabilities::videoRatio{ 16 };
inline constexpr RZDevice::Capabilities RZDevice::Capabilities::ledMode{ 32 };
inline constexpr RZDevice::Capabilities RZDevice::Capabilities::awbMod{ 64 };

inline constexpr std::array<RZDevice::Attribute, 9> RZDevice::allAttributes{
	Attribute::serialNumber, Attribute::version,  Attribute::status,	Attribute::ledLevel, Attribute::position,
	Attribute::lensType,	 Attribute::area,     Attribute::exposureLevel, Attribute::ledMode,
};

inline constexpr std::array<RZDevice::Action::Kind, 22> RZDevice::Action::allKinds{
	Kind::goTo,	    Kind::zoomIn,	     Kind::zoomOut,	       Kind::stepZoomIn,
	Kind::stepZoomOut,  Kind::ledLevelUp,	     Kind::ledLevelDown,       Kind::setFocusArea,
	Kind::focus,	    Kind::menu,		     Kind::setLedMode,	       Kind::resetMotor,
	Kind::toggleLed,    Kind::stopFocus,	     Kind::freeze,	       Kind::nextExposureLevel,
	Kind::lastExposureLevel, Kind::sharpness,    Kind::awb,		       Kind::nextDisplayedInfo,
	Kind::nextStatus,   Kind::videoRatio,
};

using RZDevicePtr = std::shared_ptr<RZDevice>;

} // namespace KXDeviceKit

template<>
struct std::hash<KXDeviceKit::RZDevice::Attribute> {
	std::size_t operator()(KXDeviceKit::RZDevice::Attribute attribute) const noexcept
	{
		return std::hash<std::int32_t>()(attribute.rawValue());
	}
};
