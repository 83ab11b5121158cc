/*
 * Runs a microscope session from the words of the command line. The actions are parsed and
 * validated first; runActivatedSession then gets the capability check, an attach function and the
 * info event as callbacks. Attribute updates and deactivation go from the Reporter to the session,
 * while capture notifications go straight to the output.
 */
#include "MicroscopeCommand.h"

#include "DeviceSession.h"
#include "Failure.h"
#include "MicroscopeActions.h"

#include <KXBase/NotificationCenter.h>
#include <KXDeviceKit/RZDeviceDelegate.h>
#include <KXVocabulary/DeviceValues.h>

#include <memory>

namespace kxscope {

using KXDeviceKit::RZDevice;
using Action = RZDevice::Action;

namespace {

/// Prints what the device reports while the tool watches it.
class Reporter : public KXDeviceKit::RZDeviceDelegate
{
public:
	explicit Reporter(const DeviceSession &session) : session_(session) {}

	void deviceDidUpdate(RZDevice &device, RZDevice::Attribute attribute) override
	{
		// An attribute without a value at this moment is reported as null rather than left out.
		const auto value = device.attributeValue(attribute);
		session_.reportUpdate(KXVocabulary::attributeName(attribute), value ? microscopeValue(*value) : Json(nullptr));
	}
	void deviceDidDeactivate(RZDevice &, bool success) override { session_.reportDeactivated(success); }

private:
	// Held by reference: the session must outlive the reporter attached to it.
	const DeviceSession &session_;
};

} // namespace

void checkCapabilities(const RZDevice &device, const std::vector<MicroscopeAction> &actions)
{
	readWords([&] { KXVocabulary::checkCapabilities(device, actions); });
}

Json microscopeValue(const RZDevice::AttributeValue &value)
{
	return JsonOutput::json(KXVocabulary::microscopeValue(value));
}

/// Main thread.
Json microscopeInfo(const RZDevice &device)
{
	return JsonOutput::event("info", KXVocabulary::microscopeInfo(device));
}

/// Main thread.
void runMicroscope(const DeviceOptions &options, const JsonOutput &output)
{
	const auto actions = parseMicroscopeActions(options.words);
	// This check needs no device, so it covers the whole list before the session starts: an
	// invalid last action keeps the first from being performed.
	for (const auto &action : actions) {
		if (!action.action.isValid())
			throw usageError(action.name + ": the payload does not fit the device's register");
	}
	auto attach = [&output](const std::shared_ptr<RZDevice> &device, DeviceSession &session) {
		struct Attachment {
			std::shared_ptr<Reporter> reporter;
			KXBase::ObserverToken captureObserver;
		};
		// One object owns both the delegate and the observer token, so whoever holds the returned
		// pointer keeps the two alive together.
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
