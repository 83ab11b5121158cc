#pragma once

#include <KXBase/Data.h>
#include <KXSimulators/Export.h>
#include <KXSimulators/PseudoTerminal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace KXSimulators {

/// A firmware simulator's end of the serial line: the pty the port opens, the pace of a real
/// line and the faults the simulator can put on its answers, so that both simulators offer
/// the same means of testing how a host copes with a bad line.
///
/// Thread-safe.
class KXSIMULATORS_EXPORT SimulatorLine
{
public:
	/// Past the host's 20 ms answer time-out.
	static constexpr std::chrono::milliseconds defaultLateDelay{ 50 };
	/// One byte at 115200 baud with 2 stop bits (11 bits a byte).
	static constexpr double wireByteSeconds = 11.0 / 115200.0;

	const std::filesystem::path &slavePath() const;

	/// Paces the answers as a 115200-baud line with 2 stop bits carries them (11 bits a byte),
	/// and answers a request no sooner than its own bytes would have crossed that line.
	void setWireTiming(bool enabled);

	// Fault injection. Each applies to the next `count` answers, the first that applies wins in
	// this order: drop, delay, corrupt, split.
	void dropAnswers(int count);
	void delayAnswers(int count, std::chrono::microseconds delay = defaultLateDelay);
	/// Keeps the framing and replaces the payload by bytes that are not UTF-8.
	void corruptAnswers(int count);
	/// Sends each answer in two writes, `gap` apart.
	void splitAnswers(int count, std::chrono::microseconds gap = std::chrono::milliseconds(2));
	/// Writes the bytes now, ahead of whatever follows.
	void insertGarbage(const KXBase::Data &bytes);
	/// Closes the master: the port sees its device vanish.
	void unplug();
	/// Closes the master when the count-th request from now arrives, before it is answered: a
	/// cable pulled in the middle of an exchange.
	void unplugAtRequest(int count);
	bool isUnplugged() const;

	/// How many request lines the log keeps: a host that polls sends about 250,000 a day.
	static constexpr std::size_t requestLogCapacity = 4096;
	/// The request lines received, CR removed, in order: the last requestLogCapacity of them.
	std::vector<std::string> requests() const;
	/// The request lines from number `position` on (counted from the start, clearRequests()
	/// included) that the log still holds; moves `position` past the last one.
	std::vector<std::string> requestsSince(std::uint64_t &position) const;
	void clearRequests();

protected:
	SimulatorLine();
	virtual ~SimulatorLine();
	SimulatorLine(const SimulatorLine &) = delete;
	SimulatorLine &operator=(const SimulatorLine &) = delete;

	/// The simulator's pty, which lives as long as the simulator.
	virtual PseudoTerminal &terminal() const = 0;

	/// Notes one received request line for requests().
	void recordRequest(std::string line);
	std::chrono::microseconds requestCrossingTime(std::size_t requestLength) const;
	void sendAnswer(PseudoTerminal &pty, KXBase::Data answer, std::chrono::microseconds delay,
			std::size_t headerLength);

private:
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSimulators
