#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/RZDeviceArea.h>
#include <KXDeviceKit/RZDeviceAttribute.h>
#include <KXDeviceKit/RZDevicePacket.h>
#include <KXDeviceKit/RZDeviceValues.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KXDeviceKit {

/// A command to the zoom microscope (RZDevice::Action): key codes or a setting register written
/// without an answer; a package of write packets. Bool payloads: true presses the key, false
/// releases it. Value type.
class KXDEVICEKIT_EXPORT RZDeviceAction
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
	using Payload = std::variant<std::monostate, std::int64_t, bool, RZDeviceArea, RZDeviceFocusMode,
				     RZDeviceMenuAction, RZDeviceLedMode>;

	/// position: 0-65535.
	static RZDeviceAction goTo(std::int64_t position) { return RZDeviceAction(Kind::goTo, position); }
	static RZDeviceAction zoomIn(bool press) { return RZDeviceAction(Kind::zoomIn, press); }
	static RZDeviceAction zoomOut(bool press) { return RZDeviceAction(Kind::zoomOut, press); }
	static RZDeviceAction stepZoomIn(bool press) { return RZDeviceAction(Kind::stepZoomIn, press); }
	static RZDeviceAction stepZoomOut(bool press) { return RZDeviceAction(Kind::stepZoomOut, press); }
	static RZDeviceAction ledLevelUp(bool press) { return RZDeviceAction(Kind::ledLevelUp, press); }
	static RZDeviceAction ledLevelDown(bool press) { return RZDeviceAction(Kind::ledLevelDown, press); }
	/// A numbered area takes 0-255.
	static RZDeviceAction setFocusArea(RZDeviceArea area) { return RZDeviceAction(Kind::setFocusArea, area); }
	static RZDeviceAction focus(RZDeviceFocusMode mode) { return RZDeviceAction(Kind::focus, mode); }
	static RZDeviceAction menu(RZDeviceMenuAction key) { return RZDeviceAction(Kind::menu, key); }
	static RZDeviceAction setLedMode(RZDeviceLedMode mode) { return RZDeviceAction(Kind::setLedMode, mode); }
	static RZDeviceAction resetMotor() { return RZDeviceAction(Kind::resetMotor); }
	static RZDeviceAction toggleLed() { return RZDeviceAction(Kind::toggleLed); }
	static RZDeviceAction stopFocus() { return RZDeviceAction(Kind::stopFocus); }
	static RZDeviceAction freeze() { return RZDeviceAction(Kind::freeze); }
	static RZDeviceAction nextExposureLevel() { return RZDeviceAction(Kind::nextExposureLevel); }
	static RZDeviceAction lastExposureLevel() { return RZDeviceAction(Kind::lastExposureLevel); }
	static RZDeviceAction sharpness() { return RZDeviceAction(Kind::sharpness); }
	static RZDeviceAction awb() { return RZDeviceAction(Kind::awb); }
	static RZDeviceAction nextDisplayedInfo() { return RZDeviceAction(Kind::nextDisplayedInfo); }
	static RZDeviceAction nextStatus() { return RZDeviceAction(Kind::nextStatus); }
	static RZDeviceAction videoRatio() { return RZDeviceAction(Kind::videoRatio); }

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
	std::vector<RZDevicePacket> packets() const;
	/// The attributes whose updaters the action restarts, in order.
	std::vector<RZDeviceAttribute> refreshList() const;

	bool operator==(const RZDeviceAction &) const = default;

private:
	explicit RZDeviceAction(Kind kind, Payload payload = {}) : kind_(kind), payload_(std::move(payload)) {}
	Kind kind_;
	Payload payload_;
};

inline constexpr std::array<RZDeviceAction::Kind, 22> RZDeviceAction::allKinds{
	Kind::goTo,
	Kind::zoomIn,
	Kind::zoomOut,
	Kind::stepZoomIn,
	Kind::stepZoomOut,
	Kind::ledLevelUp,
	Kind::ledLevelDown,
	Kind::setFocusArea,
	Kind::focus,
	Kind::menu,
	Kind::setLedMode,
	Kind::resetMotor,
	Kind::toggleLed,
	Kind::stopFocus,
	Kind::freeze,
	Kind::nextExposureLevel,
	Kind::lastExposureLevel,
	Kind::sharpness,
	Kind::awb,
	Kind::nextDisplayedInfo,
	Kind::nextStatus,
	Kind::videoRatio,
};

} // namespace KXDeviceKit
