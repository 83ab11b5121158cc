#pragma once

#include <KXBase/NotificationCenter.h>

#include <functional>
#include <string>

namespace KXVocabulary {

/// Tells why a serial port could not be opened, in the words of openFailureText(), once per
/// port and reason while it lives: a port retried five times fails five times alike, and the
/// user hears of it once. Main thread.
class OpenFailureReports
{
public:
	explicit OpenFailureReports(std::function<void(const std::string &text)> tell);

private:
	KXBase::ObserverToken observer_;
};

} // namespace KXVocabulary
