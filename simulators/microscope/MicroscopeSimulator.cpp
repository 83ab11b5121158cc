/*
 * Plays the firmware of a zoom microscope on a pseudo-terminal, from a table of byte registers, a
 * zoom position and a little motion and focus state. Bytes from the port are gathered into request
 * lines, which read a register, store one or act as a key press. Keys that move the zoom only set
 * a direction or target; the periodic tick then moves the position, ends focus runs and sends
 * heartbeats. One mutex guards the state shared by the pseudo-terminal's thread and the public
 * methods, and functions named "Locked" expect it to be held once the handlers are installed.
 */
#include <KXSimulators/MicroscopeSimulator.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace KXSimulators {

namespace {

using Clock = std::chrono::steady_clock;
using Model = MicroscopeSimulator::Model;

struct ModelInfo {
	// Has to be upper case, because modelNamed() converts its argument before comparing.
	std::string_view name;
	std::string_view serialNumber;
	/// Highest exposure level; -1 for a model without exposure levels.
	int maximumExposureLevel;
	/// The exposure level labelled "Auto".
	int autoExposureLevel;
};

// Indexed by Model.
constexpr std::array<ModelInfo, 5> models{ {
	{ "RZ31", "RZ31TW0100", 18, 9 },
	{ "RZ31A", "RZ31TW01A0", 19, 10 },
	{ "RZ33", "RZ33TW0100", 18, 9 },
	{ "RZ45", "RZ45TW0100", 19, 10 },
	{ "RZ47", "RZ47TW0100", -1, 0 },
} };

// The cast is unchecked, so a new Model needs its row at the same place in the table; modelNamed()
// uses the same order in reverse.
const ModelInfo &info(Model model)
{
	return models[static_cast<std::size_t>(model)];
}

// Serial number and version are stored downwards: the first character at 0x2C and the tenth at
// 0x23, the major version at 0x2F and the patch at 0x2D.
constexpr std::uint16_t sn0 = 0x2C, sn9 = 0x23, ver0 = 0x2F, ver2 = 0x2D, testRegister = 0xFFF;
constexpr int serialNumberLength = 10;

// Reads of other addresses go unanswered. The range from sn9 to ver0 covers the serial number and
// the version, which adjoin.
bool isAssigned(std::uint16_t address)
{
	return address <= 0x0E || address == 0x10 || address == 0x16 || address == 0x18 || address == 0x19 ||
	       (address >= sn9 && address <= ver0) || address == testRegister;
}

// These registers are answered in decimal digits: a patch version of 10 goes out as "10", not
// "0A".
bool isDecimal(std::uint16_t address)
{
	return address == MicroscopeSimulator::lenstyp || (address >= ver2 && address <= ver0);
}

// Takes exactly four upper-case hex digits, so the word cannot overflow; "002C" gives 44 and
// "002c" nothing.
std::optional<std::uint16_t> parseWord(std::string_view digits)
{
	if (digits.size() != 4)
		return std::nullopt;
	std::uint16_t word = 0;
	for (char c : digits) {
		int digit;
		if (c >= '0' && c <= '9')
			digit = c - '0';
		else if (c >= 'A' && c <= 'F')
			digit = c - 'A' + 10;
		else
			return std::nullopt;
		word = static_cast<std::uint16_t>(word * 16 + digit);
	}
	return word;
}

/// Focus "once" runs this long.
constexpr auto focusOnceDuration = std::chrono::milliseconds(800);
/// How far a single autofocus run moves the zoom.
constexpr int focusNudge = 5;
/// Request lines are 6 bytes; anything much longer is noise.
constexpr std::size_t maximumLineLength = 32;

} // namespace

class MicroscopeSimulator::Private
{
public:
	Private(Model model, MicroscopeSimulator &owner, std::optional<int> existingMaster);

	void received(const KXBase::Data &chunk);
	void tick(Clock::time_point now);
	void handleLineLocked(const std::string &line);
	void keyLocked(std::uint8_t code);
	void answerLocked(KXBase::Data answer, std::size_t requestLength);
	void setPCModeLocked(bool on);
	std::uint8_t statusLocked() const;
	std::uint8_t registerLocked(std::uint16_t address) const;
	void setRegisterLocked(std::uint16_t address, std::uint8_t value);
	void stopZoomLocked();
	void setSerialNumberLocked(std::string_view serialNumber);

	MicroscopeSimulator &owner;
	// Handlers hold this while they call into the owner and the pty, which take their own locks
	// after it. Another thread must not call unplug() with it held: that waits for the peer
	// thread, which may be waiting for this mutex.
	mutable std::mutex mutex;
	Model model;
	// The entries for the position are not used, and the moving and focusing bits of the status
	// are ignored: registerLocked() derives them from the members below.
	std::array<std::uint8_t, 0x1000> registers{};
	// Kept as a fraction so that the small steps of single ticks add up; readers get it rounded.
	double position = 0;
	// Where the zoom is heading. tick() looks at it only while zoomDirection is 0.
	std::optional<double> target;
	int zoomDirection = 0;
	bool focusing = false;
	Clock::time_point focusUntil{};
	Clock::time_point lastTick = Clock::now();
	bool heartbeatEnabled = true;
	std::chrono::milliseconds heartbeatInterval = defaultHeartbeatInterval;
	Clock::time_point nextHeartbeat{};
	int heartbeatsSent = 0;
	int heartbeatReplies = 0;
	std::string line;
	// Last, so that its thread, which runs the handlers above, stops first.
	PseudoTerminal pty;
};

// The pty's thread is already running when the body starts, but has no handlers yet, so the
// registers can be filled without the lock.
MicroscopeSimulator::Private::Private(Model model, MicroscopeSimulator &owner, std::optional<int> existingMaster)
	: owner(owner), model(model), pty(existingMaster ? PseudoTerminal(*existingMaster) : PseudoTerminal())
{
	registers[staflag] = finishedBit;
	registers[ledmax] = 16;
	registers[ledlv] = 8;
	registers[ev] = static_cast<std::uint8_t>(info(model).autoExposureLevel);
	registers[ver0] = 1;
	registers[ver0 - 1] = 2;
	registers[ver2] = 10;
	setSerialNumberLocked(info(model).serialNumber);
}

void MicroscopeSimulator::Private::setSerialNumberLocked(std::string_view serialNumber)
{
	// A short text is padded with "0" and a long one cut: "AB" becomes "AB00000000".
	for (int i = 0; i < serialNumberLength; ++i)
		registers[sn0 - i] = static_cast<std::uint8_t>(i < int(serialNumber.size()) ? serialNumber[i] : '0');
}

std::uint8_t MicroscopeSimulator::Private::statusLocked() const
{
	// Whatever was stored in these two bits is dropped, so they follow the actual motion and focus
	// state.
	std::uint8_t flags = registers[staflag] & ~(forwardingBit | focusingBit);
	if (zoomDirection != 0 || target)
		flags |= forwardingBit;
	if (focusing)
		flags |= focusingBit;
	return flags;
}

// The position is split over two registers: 300 reads as 1 in oposih and 44 in oposil.
std::uint8_t MicroscopeSimulator::Private::registerLocked(std::uint16_t address) const
{
	const int whole = static_cast<int>(std::lround(position));
	switch (address) {
	case staflag:
		return statusLocked();
	case oposih:
		return static_cast<std::uint8_t>(whole >> 8);
	case oposil:
		return static_cast<std::uint8_t>(whole & 0xFF);
	default:
		return registers[address & 0xFFF];
	}
}

void MicroscopeSimulator::Private::stopZoomLocked()
{
	target.reset();
	zoomDirection = 0;
}

// Writing one half of the position keeps the other: at 300, oposih = 2 gives 2 * 256 + 44 = 556.
// It also ends any motion, or the next tick would move the zoom away again.
void MicroscopeSimulator::Private::setRegisterLocked(std::uint16_t address, std::uint8_t value)
{
	const int whole = static_cast<int>(std::lround(position));
	switch (address) {
	case staflag:
		// Has to come before the store: it compares with the old bit to see whether PC mode is
		// being switched on and the heartbeat must be scheduled.
		setPCModeLocked(value & activeBit);
		registers[staflag] = value;
		return;
	case oposih:
		position = value * 256 + (whole & 0xFF);
		stopZoomLocked();
		return;
	case oposil:
		position = (whole & 0xFF00) + value;
		stopZoomLocked();
		return;
	default:
		registers[address & 0xFFF] = value;
	}
}

void MicroscopeSimulator::Private::setPCModeLocked(bool on)
{
	const bool wasOn = registers[staflag] & activeBit;
	// Setting the mode again must not postpone a heartbeat that is already scheduled.
	if (on == wasOn)
		return;
	registers[staflag] = static_cast<std::uint8_t>(on ? registers[staflag] | activeBit : registers[staflag] & ~activeBit);
	if (on)
		nextHeartbeat = Clock::now() + heartbeatInterval;
}

/// Peer thread: splits the bytes into request lines; a lone "#" is a heartbeat reply.
void MicroscopeSimulator::Private::received(const KXBase::Data &chunk)
{
	std::lock_guard lock(mutex);
	for (std::uint8_t byte : chunk.span()) {
		if (line.empty() && byte == '#') {
			++heartbeatReplies;
			continue;
		}
		if (byte != '\r') {
			// Excess bytes are dropped but the line stays open until its CR. It is then too long
			// to be a request, and the next one starts cleanly.
			if (line.size() < maximumLineLength)
				line.push_back(static_cast<char>(byte));
			continue;
		}
		std::string request;
		request.swap(line);
		handleLineLocked(request);
	}
}

// A request is a letter and four hex digits, such as "R002C". It is logged before any check, so
// malformed lines show up in the log too. Logging may also unplug the line, in which case the pty
// drops the answer.
void MicroscopeSimulator::Private::handleLineLocked(const std::string &request)
{
	owner.recordRequest(request);
	if (request.size() != 5)
		return;
	auto word = parseWord(std::string_view(request).substr(1));
	if (!word)
		return;
	char text[8];
	switch (request[0]) {
	case 'R':
		if (!isAssigned(*word))
			return;
		// The longest text, "@255\r" with its terminator, fits the buffer. The length passed on
		// counts the CR that received() removed.
		std::snprintf(text, sizeof text, isDecimal(*word) ? "@%02u\r" : "@%02X\r", unsigned(registerLocked(*word)));
		answerLocked(KXBase::Data::fromString(text), request.size() + 1);
		return;
	case 'S':
		if (!isAssigned(*word))
			return;
		text[0] = '@';
		// Sent as a raw byte, which may itself equal CR (13); the answer is three bytes long
		// whatever the value.
		text[1] = static_cast<char>(registerLocked(*word));
		text[2] = '\r';
		answerLocked(KXBase::Data(text, 3), request.size() + 1);
		return;
	case 'W': {
		// A write packs an 8-bit address and an 8-bit value into the word: "W1234" means value
		// 0x34 for register 0x12. Writes are not answered, and addresses other than those below
		// are ignored.
		const std::uint16_t address = *word >> 8;
		const std::uint8_t value = *word & 0xFF;
		if (address == keyco)
			keyLocked(value);
		else if (address == afarea || address == ledMode || address == assignPosH || address == assignPosL)
			registers[address] = value;
		return;
	}
	default:
		return;
	}
}

// Motion keys only set zoomDirection or target, for tick() to carry out. Since a direction takes
// precedence there, keys that start a run to a target clear it first.
void MicroscopeSimulator::Private::keyLocked(std::uint8_t code)
{
	const int maximumLevel = registers[ledmax];
	const int maximumExposure = info(model).maximumExposureLevel;
	switch (code) {
	case 0x4F:
		setPCModeLocked(!(registers[staflag] & activeBit));
		break;
	case 0x50:
	case 0x51:
		target.reset();
		zoomDirection = code == 0x50 ? 1 : -1;
		break;
	case 0x90:
	case 0x91:
		zoomDirection = 0;
		break;
	case 0x52:
	case 0x53:
		zoomDirection = 0;
		// Counted from the current position, not from a pending target, so a second press during
		// the move does not add a full step.
		target = std::clamp(position + (code == 0x52 ? stepSize : -stepSize), 0.0, double(maximumPosition));
		break;
	case 0x6E:
		zoomDirection = 0;
		// The two registers are written beforehand: 1 and 44 make 300.
		target = std::min(registers[assignPosH] * 256 + registers[assignPosL], maximumPosition);
		break;
	case 0x5E:
		zoomDirection = 0;
		target = 0.0;
		break;
	case 0x54:
		focusing = false;
		break;
	case 0x55:
		focusing = true;
		focusUntil = Clock::now() + focusOnceDuration;
		// The nudge goes through the target, so the moving flag shows as well until it is reached.
		target = std::min(position + focusNudge, double(maximumPosition));
		break;
	case 0x56:
		focusing = true;
		// A time that never comes: focusing lasts until a stop key, or until key 0x55 sets a new
		// end.
		focusUntil = Clock::time_point::max();
		break;
	case 0x58:
		focusing = false;
		break;
	case 0x59:
		registers[staflag] ^= ledOffBit;
		break;
	case 0x5A:
		registers[ledlv] = static_cast<std::uint8_t>(std::min(registers[ledlv] + 1, maximumLevel));
		break;
	case 0x5B:
		registers[ledlv] = static_cast<std::uint8_t>(std::max(registers[ledlv] - 1, 0));
		break;
	case 0xE8:
		// Cycles through the levels and wraps around: with a maximum of 16 the step is 4, so 8
		// goes to 12, 16 and then 20 % 17 = 3. The max() keeps the step above zero for a maximum
		// below 4.
		registers[ledlv] = static_cast<std::uint8_t>((registers[ledlv] + std::max(1, maximumLevel / 4)) % (maximumLevel + 1));
		break;
	case 0x66:
		if (maximumExposure >= 0)
			registers[ev] = static_cast<std::uint8_t>(std::min(registers[ev] + 1, maximumExposure));
		break;
	case 0x67:
		if (maximumExposure >= 0)
			registers[ev] = static_cast<std::uint8_t>(std::max(registers[ev] - 1, 0));
		break;
	default:
		break;
	}
}

/// Peer thread. Corrupting keeps the "@" and the CR.
void MicroscopeSimulator::Private::answerLocked(KXBase::Data answer, std::size_t requestLength)
{
	owner.sendAnswer(pty, std::move(answer), owner.requestCrossingTime(requestLength), 1);
}

/// Peer thread: moves the zoom, ends a focus run and sends the heartbeat.
void MicroscopeSimulator::Private::tick(Clock::time_point now)
{
	std::lock_guard lock(mutex);
	// Uses the time really elapsed, because the pty ticks faster while paced bytes are queued; a
	// fixed step would change the zoom speed.
	const double seconds = std::chrono::duration<double>(now - lastTick).count();
	lastTick = now;
	const double step = zoomSpeed * seconds;
	if (zoomDirection != 0) {
		position = std::clamp(position + zoomDirection * step, 0.0, double(maximumPosition));
		// Exact comparison works here, as clamp() returns the limit itself.
		if (position == 0 || position == maximumPosition)
			zoomDirection = 0;
	} else if (target) {
		// Landing on the target once it is within a step prevents overshooting it back and forth.
		if (std::abs(*target - position) <= step) {
			position = *target;
			target.reset();
		} else {
			position += *target > position ? step : -step;
		}
	}
	if (focusing && now >= focusUntil)
		focusing = false;
	if ((registers[staflag] & activeBit) && heartbeatEnabled && now >= nextHeartbeat) {
		// Bypasses sendAnswer(), so heartbeats use up none of the counted faults.
		pty.write(KXBase::Data{ '#', '\r' });
		++heartbeatsSent;
		// Counted from now, so a late tick does not lead to a burst of heartbeats catching up.
		nextHeartbeat = now + heartbeatInterval;
	}
}

std::optional<MicroscopeSimulator::Model> MicroscopeSimulator::modelNamed(std::string_view name)
{
	std::string upper(name);
	// The unsigned char matters: toupper() is undefined for negative values.
	std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
	auto it = std::ranges::find(models, std::string_view(upper), &ModelInfo::name);
	if (it == models.end())
		return std::nullopt;
	return static_cast<Model>(it - models.begin());
}

MicroscopeSimulator::MicroscopeSimulator(Model model) : MicroscopeSimulator(std::nullopt, model) {}

MicroscopeSimulator::MicroscopeSimulator(int existingMaster, Model model)
	: MicroscopeSimulator(std::optional(existingMaster), model)
{
}

MicroscopeSimulator::MicroscopeSimulator(std::optional<int> existingMaster, Model model)
	: d_(std::make_unique<Private>(model, *this, existingMaster))
{
	// The raw pointer outlives the handlers, since the pty, destroyed first among the members of
	// Private, joins its thread.
	d_->pty.setReceiveHandler([d = d_.get()](const KXBase::Data &chunk) { d->received(chunk); });
	d_->pty.setTickHandler([d = d_.get()](Clock::time_point now) { d->tick(now); });
}

// Private goes before the SimulatorLine base, so a handler still running can use the owner's
// request log and fault counts.
MicroscopeSimulator::~MicroscopeSimulator() = default;

PseudoTerminal &MicroscopeSimulator::terminal() const
{
	return d_->pty;
}

MicroscopeSimulator::Model MicroscopeSimulator::model() const
{
	// Needs no lock: the model is not changed after construction.
	return d_->model;
}

std::string MicroscopeSimulator::serialNumber() const
{
	std::lock_guard lock(d_->mutex);
	std::string text;
	for (int i = 0; i < serialNumberLength; ++i)
		text.push_back(static_cast<char>(d_->registers[sn0 - i]));
	return text;
}

std::uint8_t MicroscopeSimulator::registerValue(std::uint16_t address) const
{
	std::lock_guard lock(d_->mutex);
	return d_->registerLocked(address);
}

void MicroscopeSimulator::setRegisterValue(std::uint16_t address, std::uint8_t value)
{
	std::lock_guard lock(d_->mutex);
	d_->setRegisterLocked(address, value);
}

std::uint8_t MicroscopeSimulator::statusFlags() const
{
	return registerValue(staflag);
}

void MicroscopeSimulator::setStatusFlags(std::uint8_t flags)
{
	setRegisterValue(staflag, flags);
}

int MicroscopeSimulator::position() const
{
	std::lock_guard lock(d_->mutex);
	return static_cast<int>(std::lround(d_->position));
}

void MicroscopeSimulator::setPosition(int position)
{
	std::lock_guard lock(d_->mutex);
	d_->position = std::clamp(position, 0, maximumPosition);
	// Without this, a run in progress would carry the zoom off the new position at the next tick.
	d_->stopZoomLocked();
}

void MicroscopeSimulator::setVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch)
{
	std::lock_guard lock(d_->mutex);
	d_->registers[ver0] = major;
	d_->registers[ver0 - 1] = minor;
	d_->registers[ver2] = patch;
}

void MicroscopeSimulator::setSerialNumber(std::string_view serialNumber)
{
	std::lock_guard lock(d_->mutex);
	d_->setSerialNumberLocked(serialNumber);
}

void MicroscopeSimulator::pressCaptureButton()
{
	// The pty does its own locking. This message has no CR, unlike a heartbeat.
	d_->pty.write(KXBase::Data::fromString("#01"));
}

int MicroscopeSimulator::heartbeatsSent() const
{
	std::lock_guard lock(d_->mutex);
	return d_->heartbeatsSent;
}

int MicroscopeSimulator::heartbeatReplies() const
{
	std::lock_guard lock(d_->mutex);
	return d_->heartbeatReplies;
}

void MicroscopeSimulator::setHeartbeatInterval(std::chrono::milliseconds interval)
{
	std::lock_guard lock(d_->mutex);
	d_->heartbeatInterval = interval;
	// A shorter interval applies at once, a longer one after the beat already due: with 900 ms to
	// go, 100 ms brings it forward and 5000 ms leaves it.
	d_->nextHeartbeat = std::min(d_->nextHeartbeat, Clock::now() + interval);
}

void MicroscopeSimulator::setHeartbeatEnabled(bool enabled)
{
	std::lock_guard lock(d_->mutex);
	// Restarts the interval only on a real change; otherwise a beat that fell due while disabled
	// would go out at the next tick.
	if (enabled && !d_->heartbeatEnabled)
		d_->nextHeartbeat = Clock::now() + d_->heartbeatInterval;
	d_->heartbeatEnabled = enabled;
}

} // namespace KXSimulators
