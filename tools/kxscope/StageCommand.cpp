/*
 * Turns the words of a stage command into actions and hands them to runActivatedSession() with the
 * callbacks for a QD640. The words are parsed before that call, so a misspelt action throws before
 * a session begins. A Reporter, set as the device's delegate, passes attribute updates and the
 * deactivation on to the DeviceSession.
 */
#include "StageCommand.h"

#include "DeviceSession.h"
#include "StageActions.h"

#include <KXDeviceKit/QD640Delegate.h>
#include <KXVocabulary/DeviceValues.h>

#include <memory>

namespace kxscope {

using KXDeviceKit::QD640;
using Action = KXDeviceKit::QD640Action;

namespace {

/// Prints what the controller reports while the tool watches it.
class Reporter : public KXDeviceKit::QD640Delegate
{
public:
	explicit Reporter(const DeviceSession &session) : session_(session) {}

	void deviceDidUpdate(QD640 &device, QD640::Attribute attribute) override
	{
		// An attribute without a value is still reported, as a JSON null.
		const auto value = device.attributeValue(attribute);
		session_.reportUpdate(KXVocabulary::attributeName(attribute), value ? stageValue(*value) : Json(nullptr));
	}
	void deviceDidDeactivate(QD640 &, bool success) override { session_.reportDeactivated(success); }

private:
	// Held by reference, so the session has to outlive the reporter.
	const DeviceSession &session_;
};

} // namespace

Json stageValue(const QD640::AttributeValue &value)
{
	return JsonOutput::json(KXVocabulary::stageValue(value));
}

/// Main thread.
Json stageInfo(const QD640 &device)
{
	return JsonOutput::event("info", KXVocabulary::stageInfo(device));
}

/// Main thread.
void runStage(const DeviceOptions &options, const JsonOutput &output)
{
	const auto actions = parseStageActions(options.words);
	auto attach = [](const std::shared_ptr<QD640> &device, DeviceSession &session) {
		// Returned as well as set, so the caller of attach shares ownership.
		auto reporter = std::make_shared<Reporter>(session);
		device->setDelegate(reporter);
		return reporter;
	};
	// Every controller takes every action; the words were checked against its registers.
	auto check = [](const QD640 &, const std::vector<StageAction> &) {};
	runActivatedSession<QD640>(options, output, KXDeviceKit::DeviceType::QD640, actions, check, attach, stageInfo);
}

} // namespace kxscope
