/*
 * Reads and registers --port values through KXVocabulary, turning its refusals into Failures that
 * name the option and the value.
 */
#include "PortOption.h"

#include "Failure.h"

#include <KXVocabulary/WordError.h>

#include <string>

namespace kxscope {

/// Any thread.
PortOption parsePortOption(std::string_view text)
{
	try {
		return KXVocabulary::parsePortName(text);
	} catch (const KXVocabulary::WordError &error) {
		throw usageError("--port " + std::string(text) + ": " + error.what());
	}
}

/// Any thread.
void checkTerminal(const std::filesystem::path &path)
{
	// terminalRefusal returns the reason, or nothing when the path may be used.
	if (const auto refusal = KXVocabulary::terminalRefusal(path))
		throw runFailure("--port " + path.string() + ": " + *refusal);
}

/// Main thread.
void registerPorts(const std::vector<PortOption> &ports)
{
	for (const PortOption &port : ports)
		checkTerminal(port.path);
	KXVocabulary::addVirtualPorts(ports);
}

} // namespace kxscope
