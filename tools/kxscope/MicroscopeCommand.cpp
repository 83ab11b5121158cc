#include "MicroscopeCommand.h"

#include "DeviceSession.h"
#include "Failure.h"
#include "MicroscopeActions.h"

#include <KXBase/NotificationCenter.h>
#include <KXDeviceKit/RZDeviceDelegate.h>

#include <memory>

namespace kxscope {

using KXDeviceKit::RZDevice;
using Action = RZDevice::Action;

namespace {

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
	explicit Reporter(const DeviceSession &session) : session_(session) {}

	void deviceDidUpdate(RZDevice &device, RZDevice::Attribute attribute) override
	{
		const auto value = device.attributeValue(attribute);
		session_.reportUpdate(std::string(attribute.name()), value ? microscopeValue(*value) : Json(nullptr));
	}
	void deviceDidDeactivate(RZDevice &, bool success) override { session_.reportDeactivated(success); }

private:
	const DeviceSession &session_;
};

} // namespace

std::optional<RZDevice::Capabilities> requiredCapability(Action::Kind kind)
{
	using Capabilities = RZDevice::Capabilities;
	switch (kind) {
	case Action::Kind::setLedMode:
		return Capabilities::ledMode;
	case Action::Kind::nextExposureLevel:
	case Action::Kind::lastExposureLevel:
		return Capabilities::exposure;
	case Action::Kind::menu:
		return Capabilities::menu;
	case Action::Kind::freeze:
		return Capabilities::freeze;
	case Action::Kind::videoRatio:
		return Capabilities::videoRatio;
	case Action::Kind::awb:
		return Capabilities::awbMod;
	default:
		return std::nullopt;
	}
}

void checkCapabilities(const RZDevice &device, const std::vector<MicroscopeAction> &actions)
{
	const auto capabilities = device.capabilities();
	for (const auto &action : actions) {
		const auto needed = requiredCapability(action.action.kind());
		if (!needed || capabilities.contains(*needed))
			continue;
		std::string names;
		for (std::string_view member : capabilities.memberNames())
			names += (names.empty() ? "" : ", ") + std::string(member);
		throw usageError(action.name + ": the " + device.name() + " has no " +
				 std::string(needed->memberNames().front()) + " (its capabilities: " +
				 (names.empty() ? "none" : names) + "); nothing was sent");
	}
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
		   { "kind", KXDeviceKit::toString(device.deviceType()) },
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
		attachment->reporter = std::make_shared<Reporter>(session);
		device->setDelegate(attachment->reporter);
		attachment->captureObserver = KXBase::NotificationCenter::defaultCenter().addObserver(
			RZDevice::captureNotification, device.get(), [&output](const KXBase::Notification &) {
				output.emit({ { "event", "capture" } }, "capture button pressed");
			});
		return attachment;
	};
	runActivatedSession<RZDevice>(options, output, KXDeviceKit::DeviceType::RZDevice, actions, checkCapabilities,
				      attach, microscopeInfo);
}

} // namespace kxscope
