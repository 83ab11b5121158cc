/*
 * Imitates the firmware of a motorised stage behind a pseudo-terminal. Incoming bytes are gathered
 * into lines ending in CR, and each line is taken as a read, a register write or a command on a
 * map of numbered registers. Reads are answered directly, while writes and commands change the map
 * and report the change as frames of their own. Whatever takes time (drives, tray, level ramps) is
 * only started by a request and is carried forward by the periodic tick. Requests, ticks and most
 * public methods share this state under one mutex, which the internal helpers expect to be held
 * already.
 */
#include <KXSimulators/StageSimulator.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace KXSimulators {

namespace {

using Clock = std::chrono::steady_clock;
using KXBase::Data;

constexpr std::uint16_t remoteConnectStatusSet = 0x42, keyboardSet = 0x45;
constexpr std::uint16_t ledCornerSet = 0x345, ledCornerActionSet = 0x346;
constexpr std::uint16_t totalSegmentRegister = 0x3D3, nowSegmentRegister = 0x3D4;
constexpr std::int64_t nextExposureKey = 0x28, lastExposureKey = 0x29, maximumExposureLevel = 19;
// One level per interval: a full LED ramp from 0 to 100 takes about 5 s, and a speed level ramp
// from 0 to 10 about 1 s.
constexpr auto ledRampInterval = std::chrono::milliseconds(50);
constexpr auto speedLevelRampInterval = std::chrono::milliseconds(100);
constexpr std::int64_t maximumSpeedLevel = 10;

/// Offsets in a single drive's get block.
enum GetOffset : std::uint16_t {
	nowStep = 0x0,
	maxStep = 0x1,
	minStep = 0x2,
	lastStep = 0x4,
	direction = 0x5,
	actionStatus = 0x6,
	assignStep = 0x7,
	constSpeed = 0xA,
	constLevel = 0xD,
	// Offsets are added to the drive's block: for the block at 0x2A0 this is register 0x2B0.
	goHomeStep = 0x10,
};

/// A register group: its command, set and get blocks, the single drives it moves (indices
/// into the drives) and where its ConstLevel register is.
struct Group {
	std::uint16_t command, set, get;
	std::vector<int> drives;
	std::uint16_t constLevel;
};

// The physical side of a drive, kept apart from its registers: the registers show where the motor
// counts itself, the carriage where the stage really is.
struct Motor {
	std::uint16_t get;
	// Fractional, so that the small advance of a short tick is not lost to rounding; the nowStep
	// register holds the rounded value.
	double position = 0;
	// Empty while the drive is at rest; both moveDrive and stopDrive use this to tell whether a
	// movement is running.
	std::optional<std::int64_t> target;
	Clock::time_point lastFrame{};
	// The carriage behind the motor: within backlash steps below (after a rise) or at the motor.
	double carriage = 0;
	// Redrawn at each stop and added by truePosition; it never appears in a register.
	double repeatabilityError = 0;
	StageSimulator::ErrorModel errors{};
	std::mt19937_64 random{ 1 };

	// Keeps carriage <= position <= carriage + backlash. With a backlash of 10, a rise from 0 to
	// 100 leaves the carriage at 90; going back to 95 does not move it, and going on to 85 takes
	// it along to 85.
	void followMotor()
	{
		if (position > carriage + errors.backlashSteps)
			carriage = position - errors.backlashSteps;
		else if (position < carriage)
			carriage = position;
	}
	void settle()
	{
		// The distribution requires a positive sigma, so zero is handled apart and gives exact
		// stops.
		repeatabilityError = errors.repeatabilitySigmaSteps > 0
					     ? std::normal_distribution<double>(0, errors.repeatabilitySigmaSteps)(random)
					     : 0;
	}
};

/// A continuous change of a register, one unit per interval, within bounds.
struct Ramp {
	std::uint16_t address;
	int direction;
	std::int64_t minimum, maximum;
	Clock::duration interval;
	// The earliest time of the next step; startRamp sets it to the present, so the first step
	// comes with the next tick.
	Clock::time_point next;
};

// `level` and `maximum` are register addresses, not values; the limit itself is looked up in the
// register map.
struct Led {
	std::uint16_t commandBase, level, maximum;
};

/// bottom, top, side: the order of their command blocks.
constexpr std::array<Led, 3> leds{ { { 0x320, 0x361, 0x364 }, { 0x325, 0x362, 0x365 }, { 0x32A, 0x363, 0x366 } } };

// For example, address 0x2A0 with "000003E8" gives "@02A0000003E8" and a CR. The head needs five
// characters and a terminator, which fit the buffer because a 16-bit address has at most four
// digits.
std::string hexFrame(std::uint16_t address, std::string_view value)
{
	char head[8];
	std::snprintf(head, sizeof head, "@%04X", address);
	return std::string(head) + std::string(value) + "\r";
}

// Takes one to eight hexadecimal digits, without sign or prefix; eight digits are just what 32
// bits hold, so the shift below cannot overflow.
std::optional<std::uint32_t> parseHex(std::string_view text)
{
	if (text.empty() || text.size() > 8)
		return std::nullopt;
	std::uint32_t value = 0;
	for (char c : text) {
		int digit;
		if (c >= '0' && c <= '9')
			digit = c - '0';
		else if (c >= 'A' && c <= 'F')
			digit = c - 'A' + 10;
		else if (c >= 'a' && c <= 'f')
			digit = c - 'a' + 10;
		else
			return std::nullopt;
		value = value << 4 | static_cast<std::uint32_t>(digit);
	}
	return value;
}

} // namespace

// receive and tick take the mutex themselves; the other methods work on the shared state without
// locking and must be called with it held. The mutex is not recursive, so they must not call back
// into the public methods that lock it.
class StageSimulator::Private
{
public:
	Private(std::string serial, std::string version, StageSimulator &owner, std::optional<int> existingMaster);

	void receive(const Data &chunk);
	void tick(Clock::time_point now);

	void handleLine(const std::string &line);
	void answerRead(std::uint16_t address, std::size_t requestLength);
	void write(std::uint16_t address, std::int64_t value, std::size_t requestLength);
	void command(std::uint16_t address);

	/// Sets a get register and queues its frame.
	void publish(std::uint16_t address, std::int64_t value);
	std::string valueText(std::uint16_t address) const;
	void queueFrame(std::uint16_t address);
	void sendAnswer(std::string frame);

	void moveDrive(int index, std::int64_t target);
	void stopDrive(int index);
	void startRamp(std::uint16_t address, int direction, std::int64_t minimum, std::int64_t maximum,
		       Clock::duration interval);
	void stopRamp(std::uint16_t address);
	const Group *groupOfBlock(std::uint16_t address, std::uint16_t Group::*block, std::uint16_t size) const;

	StageSimulator &owner;
	mutable std::mutex mutex;
	std::string serialNumber;
	std::string version;
	std::string updated = "2024-05-17";
	// Holds the readable numeric registers by address. A read of an address that is absent gets no
	// answer.
	std::map<std::uint16_t, std::int64_t> values;
	// The real state of each corner; the corner state register shows just the selected one.
	std::array<bool, 4> corners{ true, false, true, false };
	std::vector<Motor> drives;
	std::vector<Group> groups;
	std::vector<Ramp> ramps;
	// When the tray movement in progress ends; empty while the tray stands still.
	std::optional<Clock::time_point> trayDue;
	Clock::time_point lastTick = Clock::now();

	// The request received so far, kept between chunks because a line may arrive in pieces.
	std::string line;
	/// The delay that lets a request cross the line before it is answered (wire timing).
	std::chrono::microseconds answerDelay{};
	std::optional<std::uint16_t> ignoredRead;
	std::optional<int> silentCorner;

	// Declared last, so that its thread stops before the state above goes away.
	PseudoTerminal pty;
};

StageSimulator::Private::Private(std::string serial, std::string versionText, StageSimulator &owner,
				 std::optional<int> existingMaster)
	: owner(owner), serialNumber(std::move(serial)), version(std::move(versionText)),
	  pty(existingMaster ? PseudoTerminal(*existingMaster) : PseudoTerminal())
{
	// x, y, sens, lens, tune
	for (std::uint16_t get : singleDriveGetBlocks)
		drives.push_back(Motor{ get, 0, std::nullopt, {} });
	// The order of the drive indices is that of the list above. The last two groups move two
	// drives with one command. ConstLevel is given explicitly because its offset differs: 0xD in a
	// single drive's get block, 6 in the block at 0x0C0 and 5 in the one at 0x240.
	groups = {
		{ 0x260, 0x280, 0x2A0, { 0 }, 0x2AD },
		{ 0x2C0, 0x2E0, 0x300, { 1 }, 0x30D },
		{ 0x1A0, 0x1C0, 0x1E0, { 2 }, 0x1ED },
		{ 0x0E0, 0x100, 0x120, { 3 }, 0x12D },
		{ 0x140, 0x160, 0x180, { 4 }, 0x18D },
		{ 0x080, 0x0A0, 0x0C0, { 3, 2 }, 0x0C6 },
		{ 0x200, 0x220, 0x240, { 0, 1 }, 0x245 },
	};
	// The speed members: ExciteMode, SteppingMode, ConstSpeed, AccelSpeed, StepSpeed,
	// ConstLevel, AccelLevel, StepLevel.
	constexpr std::array<std::int64_t, 8> speedDefaults{ 1, 2, 2000, 4000, 500, 5, 5, 5 };
	for (const Motor &drive : drives) {
		const std::int64_t maximum = drive.get == 0x2A0 || drive.get == 0x300 ? 50000 : 10000;
		// In the order of the get offsets: the second entry is MaxStep, the rest start at zero.
		const std::array<std::int64_t, 8> steps{ 0, maximum, 0, 0, 0, 0, 0, 0 };
		for (std::uint16_t i = 0; i < 8; ++i)
			values[drive.get + i] = steps[i];
		// The speed members fill offsets 8 to 0xF, so ConstSpeed (0xA) starts at 2000 steps per
		// second; 50000 steps then take 25 s.
		for (std::uint16_t i = 0; i < 8; ++i)
			values[drive.get + 8 + i] = speedDefaults[i];
		values[drive.get + goHomeStep] = 0;
		values[drive.get + 0x11] = 0; // GoToStatus
		values[drive.get + 0x12] = 1; // RealStopStatus
	}
	values[0x0C0] = 0; // zLensSens ActionStatus
	for (std::uint16_t i = 0; i < 8; ++i) {
		values[0x0C1 + i] = speedDefaults[i];
		values[0x240 + i] = speedDefaults[i];
	}
	// The selected corner and its state must agree with `corners`: corner 0 is selected and its
	// entry there is true.
	const std::map<std::uint16_t, std::int64_t> general{
		{ 0x63, 1 },
		{ 0x64, 100 },
		{ remoteConnectStatusRegister, 0 },
		{ axisMoveModeRegister, 6 },
		{ exposureLevelRegister, 10 },
		{ trayStatusRegister, 0 },
		{ 0x69, 1 },
		{ 0x360, 0 },
		{ 0x361, 50 },
		{ 0x362, 50 },
		{ 0x363, 50 },
		{ 0x364, 100 },
		{ 0x365, 100 },
		{ 0x366, 100 },
		{ 0x367, 0 },
		{ ledCornerRegister, 0 },
		{ ledCornerStateRegister, 1 },
		{ 0x3A0, 0 },
		{ 0x3A1, 0 },
		{ 0x3A2, 0 },
		{ 0x3A3, 0 },
		{ 0x3A4, 0 },
		{ lensTypeRegister, 1 },
		{ 0x3D1, 0 },
		{ 0x3D2, 0 },
		{ totalSegmentRegister, 6 },
		{ nowSegmentRegister, 0 },
	};
	values.insert(general.begin(), general.end());

	// Installed last, since the handlers use the drives, groups and registers filled in above.
	pty.setReceiveHandler([this](const Data &chunk) { receive(chunk); });
	pty.setTickHandler([this](Clock::time_point now) { tick(now); });
}

void StageSimulator::Private::receive(const Data &chunk)
{
	std::lock_guard lock(mutex);
	for (std::size_t i = 0; i < chunk.size(); ++i) {
		if (chunk[i] != '\r') {
			// A line without an end is noise; do not let it grow.
			if (line.size() < 64)
				line.push_back(static_cast<char>(chunk[i]));
			continue;
		}
		std::string request = std::move(line);
		// A moved-from string has an unspecified content, so it is emptied explicitly before the
		// next request is gathered.
		line.clear();
		// Recorded before parsing, so that malformed requests show up in the log too.
		owner.recordRequest(request);
		handleLine(request);
	}
}

// Expects "@", a mode digit, a type digit, four address digits and an optional value. "@1402A0"
// reads register 0x2A0, "@03028500001388" writes 5000 to 0x285 and so moves the first drive there,
// and "@040262" is the command that stops it. Other combinations are dropped without an answer.
void StageSimulator::Private::handleLine(const std::string &request)
{
	if (request.size() < 7 || request[0] != '@')
		return;
	const int mode = request[1] - '0';
	const int type = request[2] - '0';
	const auto address = parseHex(std::string_view(request).substr(3, 4));
	if (!address)
		return;
	const std::string_view value = std::string_view(request).substr(7);
	const auto reg = static_cast<std::uint16_t>(*address);
	// Counts the CR that receive has removed, because it also takes time on the line.
	const std::size_t length = request.size() + 1;
	// Applies to every frame this request causes, until the next request or tick replaces it.
	answerDelay = owner.requestCrossingTime(length);

	if ((mode == 1 || mode == 2) && type == 4 && value.empty()) {
		answerRead(reg, length);
	} else if (mode == 0 && type == 3 && !value.empty()) {
		// The 32 bits are read as two's complement, so "FFFFFFF6" writes -10.
		if (const auto number = parseHex(value))
			write(reg, static_cast<std::int32_t>(*number), length);
	} else if (mode == 0 && type == 4 && value.empty()) {
		command(reg);
	}
}

// The remote connection status is written in decimal, other registers in hexadecimal: ten is
// "00000010" there and "0000000A" elsewhere. The address must exist, or `at` throws.
std::string StageSimulator::Private::valueText(std::uint16_t address) const
{
	const std::int64_t value = values.at(address);
	char text[24];
	if (address == remoteConnectStatusRegister)
		std::snprintf(text, sizeof text, "%08lld", static_cast<long long>(value));
	else
		std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(static_cast<std::uint32_t>(value)));
	return text;
}

void StageSimulator::Private::answerRead(std::uint16_t address, std::size_t)
{
	if (ignoredRead == address)
		return;
	switch (address) {
	case serialNumberRegister:
		return sendAnswer(hexFrame(address, serialNumber));
	case versionRegister:
		return sendAnswer(hexFrame(address, version));
	case 0x62:
		return sendAnswer(hexFrame(address, updated));
	default:
		break;
	}
	if (values.contains(address))
		sendAnswer(hexFrame(address, valueText(address)));
}

/// Peer thread: an answer to a read, which the line's faults apply to. Corrupting keeps "@",
/// the register and the CR.
void StageSimulator::Private::sendAnswer(std::string frame)
{
	// The 5 covers "@" and the four address digits, the part that corrupting leaves intact.
	owner.sendAnswer(pty, Data::fromString(frame), answerDelay, 5);
}

// Writes to the terminal directly instead of through the owner's sendAnswer, so the faults meant
// for answers to reads do not use themselves up on reports of changes.
void StageSimulator::Private::queueFrame(std::uint16_t address)
{
	pty.write(Data::fromString(hexFrame(address, valueText(address))), answerDelay);
}

void StageSimulator::Private::publish(std::uint16_t address, std::int64_t value)
{
	// Stored first, because queueFrame builds its text from the map.
	values[address] = value;
	queueFrame(address);
}

const Group *StageSimulator::Private::groupOfBlock(std::uint16_t address, std::uint16_t Group::*block,
						   std::uint16_t size) const
{
	for (const Group &group : groups)
		if (address >= group.*block && address < group.*block + size)
			return &group;
	return nullptr;
}

// Set registers are not stored under their own address: the value goes to the matching get
// register, whose frame tells the host what was accepted. Values out of range are clamped or
// ignored, depending on the register.
void StageSimulator::Private::write(std::uint16_t address, std::int64_t value, std::size_t)
{
	switch (address) {
	case 0x40:
	case 0x41:
	case 0x43:
		return publish(address + 0x23, value);
	case remoteConnectStatusSet:
		return publish(remoteConnectStatusRegister, value);
	case 0x44:
		return publish(exposureLevelRegister, std::clamp<std::int64_t>(value, 0, maximumExposureLevel));
	case keyboardSet: {
		// "%04X" key state (1 pressed, 2 released), then "%04X" key code.
		const std::int64_t state = (value >> 16) & 0xFFFF;
		const std::int64_t code = value & 0xFFFF;
		// Acting on the press alone makes one keystroke count once. The value 0x00010028 is a
		// press of key 0x28 and raises the exposure level by one.
		if (state != 1 || (code != nextExposureKey && code != lastExposureKey))
			return;
		const std::int64_t level = values[exposureLevelRegister] + (code == nextExposureKey ? 1 : -1);
		return publish(exposureLevelRegister, std::clamp<std::int64_t>(level, 0, maximumExposureLevel));
	}
	case 0x340:
	case 0x344:
		return publish(address + 0x20, value);
	case 0x341:
	case 0x342:
	case 0x343:
		// Both registers follow from the address: 0x341 sets the level at 0x361, limited by the
		// maximum at 0x364.
		return publish(address + 0x20, std::clamp<std::int64_t>(value, 0, values[address + 0x23]));
	case ledCornerSet:
		if (value < 0 || value > 3)
			return;
		values[ledCornerRegister] = value;
		values[ledCornerStateRegister] = corners[static_cast<std::size_t>(value)];
		// The selection has already taken effect here; a silenced corner just keeps back the two
		// frames.
		if (silentCorner == value)
			return;
		// The corner goes first, so that the host can tell which corner the state that follows
		// belongs to.
		queueFrame(ledCornerRegister);
		queueFrame(ledCornerStateRegister);
		return;
	case ledCornerActionSet: {
		// Acts on the corner selected last. The index stays within the array because a selection
		// outside 0 to 3 is refused above.
		auto &on = corners[static_cast<std::size_t>(values[ledCornerRegister])];
		if (value == 0 || value == 1)
			on = value == 1;
		else if (value == 2)
			on = !on;
		else
			return;
		return publish(ledCornerStateRegister, on);
	}
	case 0x3C0:
		if (value >= 0 && value <= 5)
			publish(lensTypeRegister, value);
		return;
	default:
		break;
	}
	if (address >= 0x390 && address <= 0x394)
		return publish(address + 0x10, value);

	// Motor groups. Single drives: MaxStep, MinStep, DefaultStep, LastStep sit one below their
	// get offsets, ActionControl has no get register, AssignStep moves, the speed members start
	// at 6 (set) and 8 (get). The combined drives hold only speed members (z after its
	// ActionControl).
	if (const Group *group = groupOfBlock(address, &Group::set, 14)) {
		const std::uint16_t offset = address - group->set;
		if (group->drives.size() == 1) {
			if (offset <= 3)
				return publish(group->get + offset + 1, value);
			// The register reports the step as requested, while moveDrive limits the actual target
			// to the drive's range.
			if (offset == 5) {
				publish(group->get + assignStep, value);
				return moveDrive(group->drives.front(), value);
			}
			if (offset >= 6)
				return publish(group->get + offset + 2, value);
			return;
		}
		const bool lensSens = group->set == 0x0A0;
		if (lensSens && offset >= 1 && offset <= 8)
			return publish(group->get + offset, value);
		if (!lensSens && offset <= 7)
			return publish(group->get + offset, value);
	}
}

void StageSimulator::Private::command(std::uint16_t address)
{
	switch (address) {
	case 0x20:
		for (std::size_t i = 0; i < drives.size(); ++i)
			stopDrive(static_cast<int>(i));
		return;
	case 0x21:
	case 0x22:
	case 0x23:
	case 0x24:
		for (std::size_t i = 0; i < drives.size(); ++i) {
			const std::uint16_t get = drives[i].get;
			// 0x21 goes to each drive's home step, 0x22 to zero, and 0x23 and 0x24 back to the
			// step of the last stop.
			const std::int64_t target = address == 0x21   ? values[get + goHomeStep]
						    : address == 0x22 ? 0
								      : values[get + lastStep];
			moveDrive(static_cast<int>(i), target);
		}
		return;
	case 0x25: {
		const std::int64_t state = values[trayStatusRegister];
		// The tray cycles through 0 (at rest), 1 (on its way to 2), 2 (at rest) and 3 (on its way
		// to 0). A command against the current movement reverses it and starts a full travel time
		// anew; one in the same direction is ignored.
		if (state == 0 || state == 3) {
			publish(trayStatusRegister, 1);
			trayDue = Clock::now() + trayTravelTime;
		}
		return;
	}
	case 0x26: {
		const std::int64_t state = values[trayStatusRegister];
		if (state == 1 || state == 2) {
			publish(trayStatusRegister, 3);
			trayDue = Clock::now() + trayTravelTime;
		}
		return;
	}
	case 0x28:
	case 0x29: {
		const std::int64_t segment = values[nowSegmentRegister] + (address == 0x29 ? 1 : -1);
		// At either end of the range nothing changes and no frame is sent.
		if (segment >= 0 && segment < values[totalSegmentRegister])
			publish(nowSegmentRegister, segment);
		return;
	}
	default:
		break;
	}

	for (const Led &led : leds) {
		if (address < led.commandBase || address >= led.commandBase + 5)
			continue;
		// Within a block, 0 and 1 ramp the level up and down, 2 stops the ramp, 3 and 4 change it
		// by one step. So 0x328 raises the level at 0x362 from 50 to 51.
		switch (address - led.commandBase) {
		case 0:
		case 1:
			startRamp(led.level, address == led.commandBase ? 1 : -1, 0, values[led.maximum], ledRampInterval);
			return;
		case 2:
			return stopRamp(led.level);
		default:
			return publish(led.level, std::clamp<std::int64_t>(values[led.level] +
										   (address - led.commandBase == 3 ? 1 : -1),
									   0, values[led.maximum]));
		}
	}

	if (const Group *group = groupOfBlock(address, &Group::command, 7)) {
		// 0 runs to MaxStep, 1 to MinStep, 2 stops, 3 goes home, 4 and 5 ramp the speed level and
		// 6 ends that ramp. Sending 0x200 thus runs the first two drives to their own maximum.
		switch (address - group->command) {
		case 0:
		case 1:
		case 3:
			for (int index : group->drives) {
				const std::uint16_t get = drives[static_cast<std::size_t>(index)].get;
				const std::uint16_t offset = address - group->command;
				moveDrive(index, values[get + (offset == 0 ? maxStep : offset == 1 ? minStep
												   : goHomeStep)]);
			}
			return;
		case 2:
			for (int index : group->drives)
				stopDrive(index);
			return;
		case 4:
		case 5:
			startRamp(group->constLevel, address - group->command == 4 ? 1 : -1, 0, maximumSpeedLevel,
				  speedLevelRampInterval);
			return;
		case 6:
			return stopRamp(group->constLevel);
		}
	}
}

// Only sets the target; tick does the moving. A drive already under way is redirected without a
// second "moving" status, and a target equal to the present position still completes through the
// next tick, so the host sees the end of the movement in that case too.
void StageSimulator::Private::moveDrive(int index, std::int64_t target)
{
	Motor &drive = drives[static_cast<std::size_t>(index)];
	// std::clamp needs its bounds in order; the inner maximum ensures this even when MinStep was
	// set above MaxStep, in which case the target is MinStep.
	target = std::clamp(target, values[drive.get + minStep], std::max(values[drive.get + minStep], values[drive.get + maxStep]));
	if (!drive.target)
		publish(drive.get + actionStatus, 1);
	publish(drive.get + direction, target >= values[drive.get + nowStep] ? 1 : 0);
	drive.target = target;
	// Puts off the first position frame until a full interval after the start.
	drive.lastFrame = Clock::now();
}

// Ends a movement for a stop command as well as on arrival, and does nothing for a drive at rest.
// The final position is sent before the status, so a host that waits for status 0 already has the
// step where the drive stopped.
void StageSimulator::Private::stopDrive(int index)
{
	Motor &drive = drives[static_cast<std::size_t>(index)];
	if (!drive.target)
		return;
	drive.target.reset();
	drive.settle();
	values[drive.get + lastStep] = values[drive.get + nowStep];
	queueFrame(drive.get + nowStep);
	publish(drive.get + actionStatus, 0);
}

void StageSimulator::Private::startRamp(std::uint16_t address, int direction, std::int64_t minimum,
					std::int64_t maximum, Clock::duration interval)
{
	// Keeps at most one ramp per register, so opposite ramps cannot work against each other.
	stopRamp(address);
	ramps.push_back(Ramp{ address, direction, minimum, maximum, interval, Clock::now() });
}

void StageSimulator::Private::stopRamp(std::uint16_t address)
{
	std::erase_if(ramps, [address](const Ramp &ramp) { return ramp.address == address; });
}

void StageSimulator::Private::tick(Clock::time_point now)
{
	std::lock_guard lock(mutex);
	// Movement follows the time measured between ticks and not their number: at 2000 steps per
	// second, 10 ms advance a drive by 20 steps.
	const double elapsed = std::chrono::duration<double>(now - lastTick).count();
	lastTick = now;
	// Frames sent from here answer no request, so they must not inherit the delay of the last one.
	answerDelay = {};

	for (std::size_t i = 0; i < drives.size(); ++i) {
		Motor &drive = drives[i];
		if (!drive.target)
			continue;
		// At least one step per second, so that a speed of zero or below cannot leave a movement
		// without an end.
		const double speed = std::max<double>(1, static_cast<double>(values[drive.get + constSpeed]));
		const double target = static_cast<double>(*drive.target);
		const double step = speed * elapsed;
		// Takes the target's exact value once it is within one step, which prevents overshoot and
		// makes the equality test below reliable.
		drive.position = std::abs(target - drive.position) <= step
					 ? target
					 : drive.position + (target > drive.position ? step : -step);
		// Must precede stopDrive, which copies this register to LastStep and sends it as the final
		// position.
		values[drive.get + nowStep] = std::llround(drive.position);
		drive.followMotor();
		if (drive.position == target) {
			stopDrive(static_cast<int>(i));
		} else if (now - drive.lastFrame >= positionFrameInterval) {
			drive.lastFrame = now;
			queueFrame(drive.get + nowStep);
		}
	}

	if (trayDue && now >= *trayDue) {
		trayDue.reset();
		const std::int64_t state = values[trayStatusRegister];
		// State 1 arrives at 2; the other moving state, 3, arrives at 0.
		publish(trayStatusRegister, state == 1 ? 2 : 0);
	}

	for (auto it = ramps.begin(); it != ramps.end();) {
		if (now < it->next) {
			++it;
			continue;
		}
		// Counted from now and not from the missed time, so a late tick makes one step instead of
		// several at once.
		it->next = now + it->interval;
		const std::int64_t value = values[it->address] + it->direction;
		// At a bound the ramp ends without a frame: from 100 with a maximum of 100, the next value
		// of 101 is not published.
		if (value < it->minimum || value > it->maximum) {
			it = ramps.erase(it);
			continue;
		}
		publish(it->address, value);
		++it;
	}
}

StageSimulator::StageSimulator(std::string serialNumber, std::string version)
	: StageSimulator(std::nullopt, std::move(serialNumber), std::move(version))
{
}

StageSimulator::StageSimulator(int existingMaster, std::string serialNumber, std::string version)
	: StageSimulator(std::optional(existingMaster), std::move(serialNumber), std::move(version))
{
}

StageSimulator::StageSimulator(std::optional<int> existingMaster, std::string serialNumber, std::string version)
{
	// Checked before the private part is built, so a wrong length throws before a terminal is set
	// up.
	if (serialNumber.size() < 8 || serialNumber.size() > 13 || version.size() < 8 || version.size() > 13)
		throw std::invalid_argument("the serial number and version must be 8 to 13 characters");
	d_ = std::make_unique<Private>(std::move(serialNumber), std::move(version), *this, existingMaster);
}

StageSimulator::~StageSimulator() = default;

PseudoTerminal &StageSimulator::terminal() const { return d_->pty; }

std::string StageSimulator::serialNumber() const
{
	std::lock_guard lock(d_->mutex);
	return d_->serialNumber;
}

std::string StageSimulator::version() const
{
	std::lock_guard lock(d_->mutex);
	return d_->version;
}

std::optional<std::int64_t> StageSimulator::registerValue(std::uint16_t address) const
{
	std::lock_guard lock(d_->mutex);
	const auto it = d_->values.find(address);
	return it == d_->values.end() ? std::nullopt : std::optional(it->second);
}

// Changes the map without a frame and without range checks, so the host learns of it by reading.
// Writing a drive's position register also relocates the motor and its carriage, with no backlash
// between them; a running movement continues from the new place.
void StageSimulator::setRegisterValue(std::uint16_t address, std::int64_t value)
{
	std::lock_guard lock(d_->mutex);
	d_->values[address] = value;
	for (Motor &drive : d_->drives)
		if (drive.get == address)
			drive.position = drive.carriage = static_cast<double>(value);
}

void StageSimulator::setErrorModel(Drive drive, ErrorModel model, std::uint64_t seed)
{
	std::lock_guard lock(d_->mutex);
	// `at` throws std::out_of_range for an unknown drive.
	auto &state = d_->drives.at(static_cast<std::size_t>(drive));
	state.errors = model;
	state.random.seed(seed);
	state.repeatabilityError = 0;
	// Applies a smaller backlash at once: with the motor at 100 and the carriage at 80, a new
	// backlash of 5 pulls the carriage to 95.
	state.followMotor();
}

// Where the carriage really stands, in steps: behind the motor by up to the backlash and off by
// the error drawn at the last stop.
double StageSimulator::truePosition(Drive drive) const
{
	std::lock_guard lock(d_->mutex);
	const auto &state = d_->drives.at(static_cast<std::size_t>(drive));
	return state.carriage + state.repeatabilityError;
}

bool StageSimulator::cornerState(int corner) const
{
	std::lock_guard lock(d_->mutex);
	return d_->corners.at(static_cast<std::size_t>(corner));
}

// Leaves the corner state register alone; the host sees the new state when it next selects the
// corner.
void StageSimulator::setCornerState(int corner, bool on)
{
	std::lock_guard lock(d_->mutex);
	d_->corners.at(static_cast<std::size_t>(corner)) = on;
}

// Sends the text as given, without touching the register map, so a later read of the address still
// gives the stored value.
void StageSimulator::sendFrame(std::uint16_t address, std::string_view value)
{
	d_->pty.write(Data::fromString(hexFrame(address, value)));
}

void StageSimulator::streamPositionFrames(std::uint16_t getBlock, int count, std::chrono::microseconds interval)
{
	const auto start = Clock::now();
	for (int i = 0; i < count; ++i) {
		char value[16];
		std::snprintf(value, sizeof value, "%08X", static_cast<unsigned>(i));
		// Each due time is counted from the common start, so delays in this loop do not add up:
		// with an interval of 1000 µs, frame 3 is due 3 ms after the start however long the
		// earlier writes took.
		const auto due = start + interval * i;
		d_->pty.write(Data::fromString(hexFrame(getBlock, value)),
			      std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now()));
	}
}

// Reads of this one address go unanswered until another address or std::nullopt is given.
void StageSimulator::ignoreReads(std::optional<std::uint16_t> address)
{
	std::lock_guard lock(d_->mutex);
	d_->ignoredRead = address;
}

// Selecting this corner still works but sends no frames; std::nullopt restores them.
void StageSimulator::silenceCorner(std::optional<int> corner)
{
	std::lock_guard lock(d_->mutex);
	d_->silentCorner = corner;
}

} // namespace KXSimulators
