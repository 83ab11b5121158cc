/*
 * Keeps the test program's one private daemon in a file-local pointer, which SetUp() fills and
 * TearDown() empties; a failed start leaves the pointer null and its explanation, prefixed, in the
 * skip reason.
 */
#include "PipeWireEnvironment.h"

namespace KXCameraKit::Testing {

namespace {
std::unique_ptr<PipeWireDaemon> theDaemon;
std::string theSkipReason = "the PipeWire test environment was not set up";
} // namespace

void PipeWireEnvironment::SetUp()
{
	theSkipReason.clear();
	theDaemon = PipeWireDaemon::start(theSkipReason);
	if (!theDaemon)
		theSkipReason = "no private PipeWire daemon: " + theSkipReason;
}

void PipeWireEnvironment::TearDown() { theDaemon.reset(); }

PipeWireDaemon *PipeWireEnvironment::daemon() { return theDaemon.get(); }
const std::string &PipeWireEnvironment::skipReason() { return theSkipReason; }

} // namespace KXCameraKit::Testing
