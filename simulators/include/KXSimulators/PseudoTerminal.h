#pragma once

#include <KXBase/Data.h>
#include <KXSimulators/Export.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace KXSimulators {

using KXBase::Data;

/// The master side of a pseudo-terminal with its own thread, on which a simulated peer runs.
/// The slave path is what a SerialPort opens. All callbacks run on the peer thread; every
/// other method is thread-safe.
class KXSIMULATORS_EXPORT PseudoTerminal
{
public:
	/// Bytes received from the port side, in chunks as they were read.
	using ReceiveHandler = std::function<void(const Data &)>;
	/// Called every tick (about 1 ms apart while bytes are being paced, else up to 10 ms).
	using TickHandler = std::function<void(std::chrono::steady_clock::time_point now)>;

	/// Opens a raw master/slave pair and starts the peer thread. Throws std::system_error.
	PseudoTerminal();
	/// Runs the peer on the master of a pty that someone else opened and keeps, such as the one
	/// behind a mocked device node. The master is duplicated, so either side may close its copy
	/// first; unplug() closes only this one, so the port side hangs up once the owner has closed
	/// its own as well. Throws std::system_error.
	explicit PseudoTerminal(int existingMaster);
	/// Stops the thread and closes the master, which the port sees as an unplug.
	~PseudoTerminal();
	PseudoTerminal(const PseudoTerminal &) = delete;
	PseudoTerminal &operator=(const PseudoTerminal &) = delete;

	const std::filesystem::path &slavePath() const;

	void setReceiveHandler(ReceiveHandler handler);
	void setTickHandler(TickHandler handler);

	/// Pace written bytes as a line of this many bits per second would carry them, with
	/// bitsPerByte bits each (11 for 8N2); 0 writes at once.
	void setWireTiming(std::uint32_t baudRate, unsigned bitsPerByte = 11);
	/// Queues bytes to write after the given delay (after what is queued before).
	void write(const Data &data, std::chrono::microseconds delay = {});
	/// Closes the master now: the port side gets a hang-up. Idempotent.
	void unplug();
	bool isUnplugged() const;

private:
	void start();

	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXSimulators
