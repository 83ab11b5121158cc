/*
 * Builds the events that describe serial ports and devices and runs the two forms of the devices
 * subcommand. Both forms first pass the checked --port values to prepareDevices(). The listing
 * then turns each port the manager knows into one event and one line of text, while the live form
 * starts a DeviceDiscovery whose handlers print arrivals and removals as the run loop turns. The
 * text lines are put together from the finished JSON, so the two outputs agree.
 */
#include "DevicesCommand.h"

#include "DeviceSession.h"

#include <KXBase/RunLoop.h>
#include <KXDeviceKit/DeviceCenter.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXSerial/SerialPortManager.h>

#include <cstdio>

namespace kxscope {

Json deviceEvent(std::string_view event, const KXDeviceKit::BaseDevice &device)
{
	Json json{ { "event", event },
		   { "kind", KXDeviceKit::toString(device.deviceType()) },
		   { "name", device.name() },
		   { "port", device.connection()->name() } };
	// The serial number and version are read through the concrete class. A device of another class
	// keeps just the four members above, which is why report() tests for serialNumber before it
	// prints the pair.
	if (const auto *microscope = dynamic_cast<const KXDeviceKit::RZDevice *>(&device)) {
		json["serialNumber"] = microscope->serialNumber();
		json["version"] = microscope->version();
	} else if (const auto *stage = dynamic_cast<const KXDeviceKit::QD640 *>(&device)) {
		json["serialNumber"] = stage->serialNumber();
		json["version"] = stage->version();
	}
	return json;
}

Json activatedEvent(const KXDeviceKit::BaseDevice &device, bool success)
{
	return { { "event", "activated" },
		 { "kind", KXDeviceKit::toString(device.deviceType()) },
		 { "port", device.connection()->name() },
		 { "success", success } };
}

Json portEvent(const KXSerial::SerialPort &port)
{
	auto hex = [](std::optional<std::uint16_t> id) -> Json {
		if (!id)
			return nullptr;
		// Four hex digits and the terminating zero: 0x403 becomes "0403".
		char text[5];
		std::snprintf(text, sizeof text, "%04X", unsigned(*id));
		return text;
	};
	// An absent identifier compares unequal to a number, so a port without USB identifiers is no
	// candidate.
	const bool candidate = port.usbVendorID() == KXDeviceKit::DeviceCenter::bridgeVendorID &&
			       port.usbProductID() == KXDeviceKit::DeviceCenter::bridgeProductID;
	return Json{ { "event", "port" },
		     { "name", port.name() },
		     { "path", port.path().string() },
		     { "vendorID", hex(port.usbVendorID()) },
		     { "productID", hex(port.usbProductID()) },
		     { "candidate", candidate } };
}

/// Main thread.
void runPortList(const DeviceOptions &options, const JsonOutput &output)
{
	prepareDevices(options, parsePorts(options.ports));
	const auto ports = KXSerial::SerialPortManager::shared().availablePorts();
	for (const auto &port : ports) {
		const Json json = portEvent(*port);
		std::string text = "port " + port->name() + " " + port->path().string();
		if (json["vendorID"].is_null())
			text += ", not on USB";
		else
			text += ", USB " + JsonOutput::plain(json["vendorID"]) + ":" + JsonOutput::plain(json["productID"]);
		if (json["candidate"].get<bool>())
			text += ", a candidate (the devices' bridge)";
		output.emit(json, text);
	}
	if (ports.empty())
		output.note("no serial port found");
}

namespace {

void report(const JsonOutput &output, std::string_view event, const KXDeviceKit::BaseDevicePtr &device)
{
	const Json json = deviceEvent(event, *device);
	std::string text = std::string(event) + " " + JsonOutput::plain(json["kind"]) + " " +
			   JsonOutput::plain(json["name"]) + " on " + JsonOutput::plain(json["port"]);
	if (json.contains("serialNumber"))
		text += " (serial number " + JsonOutput::plain(json["serialNumber"]) + ", version " +
			JsonOutput::plain(json["version"]) + ")";
	output.emit(json, text);
}

} // namespace

/// Main thread.
void runDevices(const DeviceOptions &options, const JsonOutput &output)
{
	prepareDevices(options, parsePorts(options.ports));
	Interruption interruption;
	int seen = 0;
	// The handlers hold references to seen and output, both of which outlive discovery. The count
	// feeds the note at the end.
	DeviceDiscovery discovery(
		[&](const KXDeviceKit::BaseDevicePtr &device) {
			++seen;
			report(output, "connected", device);
		},
		[&](const KXDeviceKit::BaseDevicePtr &device) { report(output, "disconnected", device); });
	discovery.start();
	// A given watch time is used up in full unless a signal comes, even when every port has
	// settled, so that later arrivals and removals are still printed.
	if (options.watch)
		KXBase::RunLoop::runUntil([&] { return interruption.requested(); }, *options.watch);
	else
		KXBase::RunLoop::runUntil([&] { return discovery.isSettled() || interruption.requested(); },
					  discoveryTimeLimit);
	if (seen == 0)
		output.note("no device found");
}

} // namespace kxscope
