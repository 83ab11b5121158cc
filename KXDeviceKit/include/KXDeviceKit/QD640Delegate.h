#pragma once

#include <KXDeviceKit/Export.h>
#include <KXDeviceKit/QD640.h>

namespace KXDeviceKit {

/// Observer of a QD640, held weakly. Every call is made on the main thread; the defaults do
/// nothing.
class KXDEVICEKIT_EXPORT QD640Delegate
{
public:
	virtual ~QD640Delegate() = default;

	/// An activate() call has finished, after its completion ran.
	virtual void deviceDidActivate(QD640 &, bool /*success*/) {}
	/// A deactivate() call has finished (always true), after its completion ran.
	virtual void deviceDidDeactivate(QD640 &, bool /*success*/) {}
	/// A frame received while the device is active stored a value of the attribute.
	virtual void deviceDidUpdate(QD640 &, QD640::Attribute) {}
};

} // namespace KXDeviceKit
