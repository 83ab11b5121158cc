/*
 * Holds the expected outcome of a range of RZDevice actions, so that a test can walk the rows and
 * compare each action with what it really produces. A row ties one action, payload included, to
 * the text of its packets and to its refresh list. The rows are built on the first call and handed
 * out by const reference, so callers share one table and can't change it.
 */
#pragma once

#include <KXDeviceKit/RZDevice.h>

#include <string_view>
#include <vector>

/// Every action kind with its payload variants: the request lines it writes (CR removed,
/// separated by blanks) and the attributes whose updaters it restarts, in order.
struct RZDeviceActionRow {
	KXDeviceKit::RZDevice::Action action;
	// Views a string literal in the table, so the text outlives the row; a view of a temporary
	// string would dangle.
	std::string_view writes;
	// Compared as a whole vector, so order counts; an empty list expects no refresh at all.
	std::vector<KXDeviceKit::RZDevice::Attribute> refresh;
};

// Being inline, the function can be included from several sources, which then share the one static
// table.
inline const std::vector<RZDeviceActionRow> &rzDeviceActionTable()
{
	using RZDevice = KXDeviceKit::RZDevice;
	using A = RZDevice::Attribute;
	using Action = RZDevice::Action;
	using Area = RZDevice::Area;
	using MenuAction = RZDevice::MenuAction;
	// goTo(0x1234) puts 0x12 in register 18 and 0x34 in register 19 before writing W016E. In pairs
	// such as W0150 and W0190, or W0154 and W0194, the second code is the first plus 0x40.
	// area(26) and areaAll() both write W0E1A, since 26 is 0x1A.
	static const std::vector<RZDeviceActionRow> rows{
		{ Action::goTo(0x1234), "W1812 W1934 W016E", { A::position } },
		{ Action::goTo(0), "W1800 W1900 W016E", { A::position } },
		{ Action::goTo(65535), "W18FF W19FF W016E", { A::position } },
		{ Action::zoomIn(true), "W0150", { A::position } },
		{ Action::zoomIn(false), "W0190", {} },
		{ Action::zoomOut(true), "W0151", { A::position } },
		{ Action::zoomOut(false), "W0191", {} },
		{ Action::stepZoomIn(true), "W0152", { A::position } },
		{ Action::stepZoomIn(false), "W0192", {} },
		{ Action::stepZoomOut(true), "W0153", { A::position } },
		{ Action::stepZoomOut(false), "W0193", {} },
		{ Action::ledLevelUp(true), "W015A", { A::ledLevel } },
		{ Action::ledLevelUp(false), "W019A", { A::ledLevel } },
		{ Action::ledLevelDown(true), "W015B", { A::ledLevel } },
		{ Action::ledLevelDown(false), "W019B", { A::ledLevel } },
		{ Action::setFocusArea(Area::area(5)), "W0E05", { A::area, A::position } },
		{ Action::setFocusArea(Area::areaAll()), "W0E1A", { A::area, A::position } },
		{ Action::setFocusArea(Area::area(26)), "W0E1A", { A::area, A::position } },
		{ Action::setFocusArea(Area::areaLocal()), "W0E1B", { A::area, A::position } },
		{ Action::focus(RZDevice::FocusMode::none), "W0154 W0194", { A::position } },
		{ Action::focus(RZDevice::FocusMode::once), "W0155 W0195", { A::position } },
		{ Action::focus(RZDevice::FocusMode::automatic), "W0156 W0196", { A::position } },
		{ Action::menu(MenuAction::enter), "W014C", {} },
		{ Action::menu(MenuAction::up), "W0141 W0181", {} },
		{ Action::menu(MenuAction::down), "W0142 W0182", {} },
		{ Action::menu(MenuAction::left), "W0143 W0183", {} },
		{ Action::menu(MenuAction::right), "W0144 W0184", {} },
		{ Action::setLedMode(RZDevice::LedMode::all), "W1000", { A::ledMode } },
		{ Action::setLedMode(RZDevice::LedMode::mode3), "W1003", { A::ledMode } },
		{ Action::setLedMode(RZDevice::LedMode::automatic), "W1006", { A::ledMode } },
		{ Action::resetMotor(), "W015E", { A::position } },
		{ Action::toggleLed(), "W0159", {} },
		{ Action::stopFocus(), "W0158 W0198", {} },
		{ Action::freeze(), "W016B", {} },
		{ Action::nextExposureLevel(), "W0166", { A::exposureLevel } },
		{ Action::lastExposureLevel(), "W0167", { A::exposureLevel } },
		{ Action::sharpness(), "W016A", {} },
		{ Action::awb(), "W016C", {} },
		{ Action::nextDisplayedInfo(), "W0168", {} },
		{ Action::nextStatus(), "W01E8", { A::ledLevel } },
		{ Action::videoRatio(), "W0169", {} },
	};
	return rows;
}
