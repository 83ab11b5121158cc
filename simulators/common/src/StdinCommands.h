#pragma once

#include <functional>
#include <string>

namespace KXSimulators {

/// Makes SIGINT and SIGTERM end runStdinCommands() instead of the process. Main thread.
void stopOnSignals();

/// The command loop of kxsim's simulators: until SIGINT or SIGTERM (see stopOnSignals()), reads
/// stdin a line at a time and hands each line to onLine, which returns false to end the loop
/// ("quit"). After the end of stdin it runs on until a signal, so a simulator can be started in
/// the background. eachTurn, if given, runs about every 100 ms. Main thread.
void runStdinCommands(const std::function<bool(const std::string &)> &onLine,
		      const std::function<void()> &eachTurn = {});

} // namespace KXSimulators
