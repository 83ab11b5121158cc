// The extension module under the kx package: the library thread, the errors and the bindings.
#include "Bindings.h"
#include "Errors.h"
#include "LibraryThread.h"
#include "LoopChannel.h"
#include "Subscription.h"

namespace py = pybind11;

PYBIND11_MODULE(_kx, module)
{
	module.doc() = "The devices, cameras and media of the microscope viewer's libraries.";
	kxpy::registerErrors(module);
	// The channel and the subscription are registered before the functions that take or return
	// them, so that pybind11 puts their Python names into those functions' signatures.
	kxpy::bindLoopChannel(module);
	kxpy::Subscription::bind(module);
	kxpy::bindDevices(module);
	kxpy::bindControls(module);
	kxpy::bindCameras(module);
	kxpy::bindMedia(module);
	// Bound without a call guard, so pybind11 enters these three functions with the GIL held.
	module.def("_interrupt_count", &kxpy::LibraryThread::interruptCount,
		   "How many SIGINTs came since they were first counted.");
	module.def("_interrupted", &kxpy::LibraryThread::runInterruptHandler,
		   "Deactivates what the script activated, as ^C during a blocking wait does.");
	module.def("_shutdown", &kxpy::LibraryThread::stop, "Ends the library thread; at interpreter exit.");
}
