#include "MicroscopeCommand.h"

#include "DeviceSession.h"
#include "Failure.h"

#include <KXBase/NotificationCenter.h>
#include <KXDeviceKit/RZDeviceDelegate.h>

#include <memory>

namespace kxscope {

using KXDeviceKit::RZDevice;
using Action = RZDevice::Action;
using Kind = Action::Kind;
using Words = std::span<const std::string>;

namespace {

constexpr std::array<std::string_view, 5> menuNames{ "enter", "up", "left", "right", "down" };
constexpr std::array<std::string_view, 3> focusNames{ "none", "once", "auto" };
constexpr std::array<std::string_view, 7> ledModeNames{ "all", "mode1", "mode2", "mode3", "mode4", "mode5", "auto" };

RZDevice::Area parseArea(std::string_view word)
{
	if (word == "areaAll")
		return RZDevice::Area::areaAll();
	if (word == "areaLocal")
		return RZDevice::Area::areaLocal();
	try {
		return RZDevice::Area::area(parseInteger(word, 0, 255));
	} catch (const ArgumentError &) {
		throw ArgumentError("expected areaAll, areaLocal or an area number from 0 to 255, got '" +
				    std::string(word) + "'");
	}
}

ActionSyntax<Action> pressed(Kind kind, Action (*make)(bool))
{
	return { Action::name(kind), { "true|false" }, [make](Words words) { return make(parseBool(words[0])); } };
}

ActionSyntax<Action> plain(Kind kind, Action (*make)())
{
	return { Action::name(kind), {}, [make](Words) { return make(); } };
}

const std::vector<ActionSyntax<Action>> &syntaxTable()
{
	static const std::vector<ActionSyntax<Action>> table{
		{ Action::name(Kind::goTo), { "POSITION(0-65535)" },
		  [](Words words) { return Action::goTo(parseInteger(words[0], 0, 65535)); } },
		pressed(Kind::zoomIn, Action::zoomIn),
		pressed(Kind::zoomOut, Action::zoomOut),
		pressed(Kind::stepZoomIn, Action::stepZoomIn),
		pressed(Kind::stepZoomOut, Action::stepZoomOut),
		pressed(Kind::ledLevelUp, Action::ledLevelUp),
		pressed(Kind::ledLevelDown, Action::ledLevelDown),
		{ Action::name(Kind::setFocusArea), { "areaAll|areaLocal|0-255" },
		  [](Words words) { return Action::setFocusArea(parseArea(words[0])); } },
		{ Action::name(Kind::focus), { "none|once|auto" },
		  [](Words words) { return Action::focus(parseCase(words[0], RZDevice::allFocusModes, focusNames)); } },
		{ Action::name(Kind::menu), { "enter|up|left|right|down" },
		  [](Words words) { return Action::menu(parseCase(words[0], RZDevice::allMenuActions, menuNames)); } },
		{ Action::name(Kind::setLedMode), { "all|mode1|...|mode5|auto" },
		  [](Words words) { return Action::setLedMode(parseCase(words[0], RZDevice::allLedModes, ledModeNames)); } },
		plain(Kind::resetMotor, Action::resetMotor),
		plain(Kind::toggleLed, Action::toggleLed),
		plain(Kind::stopFocus, Action::stopFocus),
		plain(Kind::freeze, Action::freeze),
		plain(Kind::nextExposureLevel, Action::nextExposureLevel),
		plain(Kind::lastExposureLevel, Action::lastExposureLevel),
		plain(Kind::sharpness, Action::sharpness),
		plain(Kind::awb, Action::awb),
		plain(Kind::nextDisplayedInfo, Action::nextDisplayedInfo),
		plain(Kind::nextStatus, Action::nextStatus),
		plain(Kind::videoRatio, Action::videoRatio),
	};
	return table;
}

Json fovObject(const std::optional<RZDevice::Fov> &fov)
{
	if (!fov)
		return nullptr;
	return { { "value", fov->value }, { "workingDistance", fov->workingDistance }, { "position", fov->position } };
}

/// Prints what the device reports while the tool watches it.
class Reporter : public KXDeviceKit::RZDeviceDelegate
{
public:
	Reporter(const JsonOutput &output, const DeviceSession &session) : output_(output), session_(session) {}

	void deviceDidUpdate(RZDevice &device, RZDevice::Attribute attribute) override
	{
		const auto value = device.attributeValue(attribute);
		const Json json = value ? microscopeValue(*value) : Json(nullptr);
		output_.emit({ { "event", "update" }, { "attribute", attribute.name() }, { "value", json } },
			     "update " + std::string(attribute.name()) + " = " + JsonOutput::plain(json));
	}
	void deviceDidDeactivate(RZDevice &, bool success) override
	{
		if (!session_.isDeactivating())
			session_.reportDeactivated(success);
	}

private:
	const JsonOutput &output_;
	const DeviceSession &session_;
};

} // namespace

std::span<const ActionSyntax<Action>> microscopeActionSyntax() { return syntaxTable(); }

std::vector<MicroscopeAction> parseMicroscopeActions(std::span<const std::string> words)
{
	return parseActions<Action>(words, syntaxTable());
}

Json microscopeValue(const RZDevice::AttributeValue &value)
{
	struct Visitor {
		Json operator()(const std::string &text) const { return text; }
		Json operator()(std::int64_t number) const { return number; }
		Json operator()(const RZDevice::Status &status) const
		{
			return { { "isActive", status.isActive },	  { "isFinished", status.isFinished },
				 { "isForwarding", status.isForwarding }, { "isFocusing", status.isFocusing },
				 { "isLedOn", status.isLedOn } };
		}
		Json operator()(RZDevice::LensType lensType) const { return RZDevice::name(lensType); }
		Json operator()(const RZDevice::Area &area) const
		{
			if (auto number = area.number())
				return *number;
			return area.kind() == RZDevice::Area::Kind::all ? "areaAll" : "areaLocal";
		}
	};
	return std::visit(Visitor{}, value);
}

Json microscopeInfo(const RZDevice &device)
{
	Json info{ { "event", "info" },
		   { "model", RZDevice::name(device.model()) },
		   { "name", device.name() },
		   { "serialNumber", device.serialNumber() },
		   { "version", device.version() } };
	Json capabilities = Json::array();
	for (std::string_view member : device.capabilities().memberNames())
		capabilities.push_back(member);
	info["capabilities"] = capabilities;
	for (RZDevice::Attribute attribute : RZDevice::allAttributes) {
		const auto value = device.attributeValue(attribute);
		info[std::string(attribute.name())] = value ? microscopeValue(*value) : Json(nullptr);
	}
	const auto fovs = device.fovs();
	info["fovs"] = fovs ? Json(fovs->size()) : Json(nullptr);
	info["currentFov"] = fovObject(device.currentFov());
	info["fovOfCurrentArea"] = fovObject(device.fovOfCurrentArea());
	const auto label = device.exposureLevelString();
	info["exposureLevelString"] = label ? Json(*label) : Json(nullptr);
	const auto time = device.exposureTime();
	info["exposureTime"] = time ? Json(*time) : Json(nullptr);
	return info;
}

/// Main thread.
void runMicroscope(const DeviceOptions &options, const JsonOutput &output)
{
	const auto actions = parseMicroscopeActions(options.words);
	for (const auto &action : actions) {
		if (!action.action.isValid())
			throw usageError(action.name + ": the payload does not fit the device's register");
	}
	auto attach = [&output](const std::shared_ptr<RZDevice> &device, DeviceSession &session) {
		struct Attachment {
			std::shared_ptr<Reporter> reporter;
			KXBase::ObserverToken captureObserver;
		};
		auto attachment = std::make_shared<Attachment>();
		attachment->reporter = std::make_shared<Reporter>(output, session);
		device->setDelegate(attachment->reporter);
		attachment->captureObserver = KXBase::NotificationCenter::defaultCenter().addObserver(
			RZDevice::captureNotification, device.get(), [&output](const KXBase::Notification &) {
				output.emit({ { "event", "capture" } }, "capture button pressed");
			});
		return attachment;
	};
	runActivatedSession<RZDevice>(options, output, KXDeviceKit::DeviceType::RZDevice, actions, attach,
				      microscopeInfo);
}

} // namespace kxscope
