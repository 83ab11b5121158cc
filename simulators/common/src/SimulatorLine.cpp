#include <KXSimulators/SimulatorLine.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <mutex>

namespace KXSimulators {

class SimulatorLine::Private
{
public:
	/// In the order in which they win when several apply; `none` when none does.
	enum Fault {
		drop,
		delay,
		corrupt,
		split,
		none
	};
	void setCount(Fault fault, int count);
	Fault takeFaultLocked();

	mutable std::mutex mutex;
	bool wireTiming = false;
	/// How many of the next answers each fault still applies to.
	std::array<int, none> counts{};
	std::chrono::microseconds lateDelay{}, splitGap{};
	/// The last requestLogCapacity request lines, and how many came before the first of them.
	std::deque<std::string> requests;
	std::uint64_t requestsBefore = 0;
	/// Requests still to come before the line is unplugged; 0 for never.
	int unplugCountdown = 0;
};

void SimulatorLine::Private::setCount(Fault fault, int count)
{
	std::lock_guard lock(mutex);
	counts[fault] = count;
}

/// The fault for the next answer, taken off its count.
SimulatorLine::Private::Fault SimulatorLine::Private::takeFaultLocked()
{
	for (int fault = drop; fault < none; ++fault) {
		if (counts[fault] > 0) {
			--counts[fault];
			return static_cast<Fault>(fault);
		}
	}
	return none;
}

SimulatorLine::SimulatorLine() : d_(std::make_unique<Private>()) {}

SimulatorLine::~SimulatorLine() = default;

/// Any thread.
const std::filesystem::path &SimulatorLine::slavePath() const
{
	return terminal().slavePath();
}

/// Any thread.
void SimulatorLine::setWireTiming(bool enabled)
{
	std::lock_guard lock(d_->mutex);
	d_->wireTiming = enabled;
	terminal().setWireTiming(enabled ? 115200 : 0, 11);
}

/// Any thread.
std::vector<std::string> SimulatorLine::requests() const
{
	std::lock_guard lock(d_->mutex);
	return { d_->requests.begin(), d_->requests.end() };
}

/// Any thread. Copies only what is new to the caller.
std::vector<std::string> SimulatorLine::requestsSince(std::uint64_t &position) const
{
	std::lock_guard lock(d_->mutex);
	const std::uint64_t end = d_->requestsBefore + d_->requests.size();
	const std::uint64_t first = std::clamp(position, d_->requestsBefore, end);
	position = end;
	return { d_->requests.begin() + static_cast<std::ptrdiff_t>(first - d_->requestsBefore), d_->requests.end() };
}

/// Any thread.
void SimulatorLine::clearRequests()
{
	std::lock_guard lock(d_->mutex);
	d_->requestsBefore += d_->requests.size();
	d_->requests.clear();
}

/// Any thread.
void SimulatorLine::unplugAtRequest(int count)
{
	std::lock_guard lock(d_->mutex);
	d_->unplugCountdown = count;
}

/// The simulator's thread.
void SimulatorLine::recordRequest(std::string line)
{
	bool unplugNow = false;
	{
		std::lock_guard lock(d_->mutex);
		d_->requests.push_back(std::move(line));
		if (d_->requests.size() > requestLogCapacity) {
			d_->requests.pop_front();
			++d_->requestsBefore;
		}
		unplugNow = d_->unplugCountdown > 0 && --d_->unplugCountdown == 0;
	}
	if (unplugNow)
		terminal().unplug();
}

void SimulatorLine::dropAnswers(int count)
{
	d_->setCount(Private::drop, count);
}

/// Any thread.
void SimulatorLine::delayAnswers(int count, std::chrono::microseconds delay)
{
	std::lock_guard lock(d_->mutex);
	d_->counts[Private::delay] = count;
	d_->lateDelay = delay;
}

/// Any thread.
void SimulatorLine::corruptAnswers(int count)
{
	d_->setCount(Private::corrupt, count);
}

/// Any thread.
void SimulatorLine::splitAnswers(int count, std::chrono::microseconds gap)
{
	std::lock_guard lock(d_->mutex);
	d_->counts[Private::split] = count;
	d_->splitGap = gap;
}

/// Any thread.
void SimulatorLine::insertGarbage(const KXBase::Data &bytes)
{
	terminal().write(bytes);
}

/// Any thread. Takes no lock: the pty's thread may be waiting for one in a handler.
void SimulatorLine::unplug()
{
	terminal().unplug();
}

/// Any thread.
bool SimulatorLine::isUnplugged() const
{
	return terminal().isUnplugged();
}

/// Peer thread: how long a request of this many bytes takes to cross the line, which its
/// answer waits for under wire timing; zero without.
std::chrono::microseconds SimulatorLine::requestCrossingTime(std::size_t requestLength) const
{
	std::lock_guard lock(d_->mutex);
	if (!d_->wireTiming)
		return {};
	return std::chrono::microseconds(
		static_cast<long>(std::ceil(static_cast<double>(requestLength) * wireByteSeconds * 1e6)));
}

/// Peer thread: queues an answer `delay` from now with the next fault that applies. Corrupting
/// keeps the first `headerLength` bytes and the last one (the framing). Takes the pty from the
/// caller, as the simulator may answer before it has finished constructing.
void SimulatorLine::sendAnswer(PseudoTerminal &pty, KXBase::Data answer, std::chrono::microseconds delay,
			       std::size_t headerLength)
{
	std::unique_lock lock(d_->mutex);
	const Private::Fault fault = d_->takeFaultLocked();
	const auto lateDelay = d_->lateDelay;
	const auto splitGap = d_->splitGap;
	lock.unlock();
	switch (fault) {
	case Private::drop:
		return;
	case Private::delay:
		delay += lateDelay;
		break;
	case Private::corrupt:
		for (std::size_t i = headerLength; i + 1 < answer.size(); ++i)
			answer.mutableBytes()[i] = 0xFF;
		break;
	case Private::split: {
		const std::size_t half = answer.size() / 2;
		pty.write(answer.subdata(0, half), delay);
		pty.write(answer.subdata(half), delay + splitGap);
		return;
	}
	case Private::none:
		break;
	}
	pty.write(answer, delay);
}

} // namespace KXSimulators
