/*
 * Listens for failed port openings and passes each new pair of path and error code to tell as
 * text; the set of pairs already told lives in the handler itself.
 */
#include <KXVocabulary/OpenFailureReports.h>

#include <KXVocabulary/PortWords.h>

#include <KXBase/MainQueue.h>
#include <KXSerial/SerialPort.h>

#include <set>
#include <utility>

namespace KXVocabulary {

/// Main thread.
OpenFailureReports::OpenFailureReports(std::function<void(const std::string &)> tell)
{
	KX_ASSERT_MAIN_THREAD();
	observer_ = KXBase::NotificationCenter::defaultCenter().addObserver(
		KXSerial::SerialPort::OpenDidFailNotification, nullptr,
		[tell = std::move(tell), told = std::set<std::pair<std::string, KXSerial::SerialPortError::Code>>()](
			const KXBase::Notification &notification) mutable {
			auto port = notification.object<KXSerial::SerialPort>();
			const auto *error =
				notification.userInfoValue<KXSerial::SerialPortError>(KXSerial::SerialPort::OpenErrorKey);
			// emplace comes last, so a notification without a port or an error leaves no mark in
			// told.
			if (!port || !error || !told.emplace(port->path().string(), error->code).second)
				return;
			tell(openFailureText(*port, *error));
		});
}

} // namespace KXVocabulary
