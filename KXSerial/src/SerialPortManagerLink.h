#pragma once

#include <KXSerial/SerialPort.h>

namespace KXSerial {

/// Tells the port manager, if it exists, that a port saw its device go away (a hang-up or a
/// read error while open), so that it forgets the port and posts the disconnection. The port
/// has already closed itself and delivered its removed event. Main thread.
void serialPortDidHangUp(const SerialPortPtr &port);

} // namespace KXSerial
