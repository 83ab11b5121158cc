#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/RZDevice.h>

namespace KXDeviceKit {

/// Observer of an RZDevice, held weakly. Every call is made on the main thread; the defaults do
/// nothing.
class KXDEVICEKIT_EXPORT RZDeviceDelegate
{
public:
	virtual ~RZDeviceDelegate() = default;

	/// After every activate(), once its completion has run.
	virtual void deviceDidActivate(RZDevice &, bool /*success*/) {}
	/// After every deactivate() (always true), and with true when the heartbeat or the port
	/// was lost.
	virtual void deviceDidDeactivate(RZDevice &, bool /*success*/) {}
	/// A poll found a new value of the attribute and stored it.
	virtual void deviceDidUpdate(RZDevice &, RZDevice::Attribute) {}
};

} // namespace KXDeviceKit
