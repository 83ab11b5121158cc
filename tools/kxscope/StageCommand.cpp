#include "StageCommand.h"

#include "DeviceSession.h"
#include "StageActions.h"

#include <KXDeviceKit/QD640Delegate.h>

#include <memory>

namespace kxscope {

using KXDeviceKit::QD640;
using Action = KXDeviceKit::QD640Action;

namespace {

struct ValueVisitor {
	Json operator()(bool flag) const { return flag; }
	Json operator()(std::int64_t number) const { return number; }
	Json operator()(const std::string &text) const { return text; }
	Json operator()(auto named) const { return KXDeviceKit::toString(named); }
};

/// Prints what the controller reports while the tool watches it.
class Reporter : public KXDeviceKit::QD640Delegate
{
public:
	explicit Reporter(const DeviceSession &session) : session_(session) {}

	void deviceDidUpdate(QD640 &device, QD640::Attribute attribute) override
	{
		const auto value = device.attributeValue(attribute);
		session_.reportUpdate(JsonOutput::key(attribute.description()), value ? stageValue(*value) : Json(nullptr));
	}
	void deviceDidDeactivate(QD640 &, bool success) override { session_.reportDeactivated(success); }

private:
	const DeviceSession &session_;
};

} // namespace

Json stageValue(const QD640::AttributeValue &value)
{
	return std::visit(ValueVisitor{}, value);
}

Json stageInfo(const QD640 &device)
{
	Json info{ { "event", "info" },
		   { "kind", KXDeviceKit::toString(device.deviceType()) },
		   { "name", device.name() },
		   { "serialNumber", device.serialNumber() },
		   { "version", device.version() } };
	const auto values = device.attributeValues();
	for (const QD640::Attribute &attribute : QD640::activationAttributes) {
		auto value = values.find(attribute);
		info[JsonOutput::key(attribute.description())] = value != values.end() ? stageValue(value->second) : Json(nullptr);
	}
	// Frames may have brought values of attributes that activation does not read.
	for (const auto &[attribute, value] : values) {
		if (!info.contains(JsonOutput::key(attribute.description())))
			info[JsonOutput::key(attribute.description())] = stageValue(value);
	}
	Json corners = Json::object();
	const auto status = device.leftCornerStatus();
	for (QD640::LedCorner corner : KXDeviceKit::allQD640LedCorners) {
		auto state = status.find(corner);
		corners[std::string(KXDeviceKit::toString(corner))] = state != status.end() ? Json(state->second) : Json(nullptr);
	}
	info["leftCornerStatus"] = corners;
	const auto label = device.exposureLevelString();
	info["exposureLevelString"] = label ? Json(*label) : Json(nullptr);
	return info;
}

/// Main thread.
void runStage(const DeviceOptions &options, const JsonOutput &output)
{
	const auto actions = parseStageActions(options.words);
	auto attach = [](const std::shared_ptr<QD640> &device, DeviceSession &session) {
		auto reporter = std::make_shared<Reporter>(session);
		device->setDelegate(reporter);
		return reporter;
	};
	// Every controller takes every action; the words were checked against its registers.
	auto check = [](const QD640 &, const std::vector<StageAction> &) {};
	runActivatedSession<QD640>(options, output, KXDeviceKit::DeviceType::QD640, actions, check, attach, stageInfo);
}

} // namespace kxscope
