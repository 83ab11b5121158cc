#pragma once

#include <KXSimulators/SimulatorLine.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXSimulators {

/// The firmware of a motorized stage controller on the master side of a pseudo-terminal.
///
/// Requests are lines "@", mode digit, type digit, four hex digits of the register, an
/// optional value, CR. Reads (mode 1 or 2, type 4) of a get register are answered with the
/// frame "@", the register as four hex digits, the value, CR: numbers as eight hex digits (the
/// low 32 bits), RemoteConnectStatus as eight decimal digits, serial number, version and
/// update date as text. Writes (mode 0, type 3, value "%08X") store the value and send the
/// frame of every get register they change; commands (mode 0, type 4) act. Requests it does
/// not understand, reads of other registers and malformed lines go unanswered.
///
/// State: five single drives (x, y, sens, lens, tune) with step, limit and speed registers,
/// the combined drives z (lens and sens) and xy (x and y) with speed registers; an assigned
/// step (AssignStep) or a go command moves a drive at its ConstSpeed in steps per second,
/// sending its NowStep frame every `positionFrameInterval` while it moves and once when it
/// stops; the tray goes closed → ejecting → ejected and ejected → closing → closed, each
/// travel taking `trayTravelTime`; the three LEDs with levels (clamped to their maxima) and
/// continuous up/down; the four corners of the top LED, selected by topLed_Direct (answered by
/// the corner's number and its on/off state) and switched by topLed_ActionControl (off, on,
/// toggle); exposure steps from the key events 0x28/0x29; lens type; zoom segments.
///
/// Thread-safe; the firmware itself runs on the pseudo-terminal's thread.
class KXSIMULATORS_EXPORT StageSimulator : public SimulatorLine
{
public:
	/// Register numbers used by tests and tools.
	static constexpr std::uint16_t serialNumberRegister = 0x60, versionRegister = 0x61,
				       remoteConnectStatusRegister = 0x65, axisMoveModeRegister = 0x66,
				       exposureLevelRegister = 0x67, trayStatusRegister = 0x68,
				       ledCornerRegister = 0x368, ledCornerStateRegister = 0x369,
				       lensTypeRegister = 0x3D0;
	/// The get blocks of the single drives x, y, sens, lens, tune; NowStep is at offset 0.
	static constexpr std::array<std::uint16_t, 5> singleDriveGetBlocks{ 0x2A0, 0x300, 0x1E0, 0x120, 0x180 };
	/// The single drives, in the order of singleDriveGetBlocks; z moves lens and sens together.
	enum class Drive {
		x,
		y,
		sens,
		lens,
		tune
	};

	/// The mechanics behind a drive's step count, which the firmware does not see. Backlash: after
	/// a reversal the carriage stays put for this many steps of the motor, so that a drive
	/// approached upwards rests that far below its count. Repeatability: each stop leaves the
	/// carriage off its place by a normal error of this standard deviation (fractional steps).
	/// Both 0 (the default) put the carriage exactly at the count.
	struct ErrorModel {
		int backlashSteps = 0;
		double repeatabilitySigmaSteps = 0;
	};

	static constexpr std::chrono::milliseconds positionFrameInterval{ 20 };
	static constexpr std::chrono::milliseconds trayTravelTime{ 300 };

	/// Drives at 0, tray closed, LEDs at level 50 of 100, corners topLeft and bottomLeft on,
	/// exposure level 10, lens type 1, segment 0 of 6. Throws std::system_error when no pty can
	/// be opened. The texts must be 8 to 13 characters, so that their frames are answers.
	explicit StageSimulator(std::string serialNumber = "QD640-00123", std::string version = "2.01.0007");
	/// The same firmware on the master of a pty that someone else opened (a mocked device
	/// node's); see PseudoTerminal(int).
	explicit StageSimulator(int existingMaster, std::string serialNumber = "QD640-00123",
				std::string version = "2.01.0007");
	~StageSimulator();
	StageSimulator(const StageSimulator &) = delete;
	StageSimulator &operator=(const StageSimulator &) = delete;

	std::string serialNumber() const;
	std::string version() const;

	/// The value of a numeric get register, or nothing for a register it does not hold.
	std::optional<std::int64_t> registerValue(std::uint16_t address) const;
	/// Sets a get register as the firmware would, without sending its frame.
	void setRegisterValue(std::uint16_t address, std::int64_t value);
	/// The on/off state of a corner (0 topLeft ... 3 bottomRight).
	bool cornerState(int corner) const;
	void setCornerState(int corner, bool on);

	/// Sends a frame "@", the register, the value text and CR now.
	void sendFrame(std::uint16_t address, std::string_view value);
	/// Queues `count` NowStep frames of a single drive, `interval` apart, with rising values.
	/// The line is first in, first out: answers to requests made meanwhile follow the stream.
	void streamPositionFrames(std::uint16_t getBlock, int count, std::chrono::microseconds interval);

	/// Sets a drive's error model from now on; the errors it draws follow from `seed`.
	void setErrorModel(Drive drive, ErrorModel model, std::uint64_t seed = 1);
	/// Where a drive's carriage truly is, in steps: its step count, moved by the error model.
	double truePosition(Drive drive) const;

	// requests() holds the request lines as "@140067", "@03004200000001" and so on.

	// Fault injection beyond the line's: the counted faults apply to answers to reads only,
	// not to the frames that writes and moving drives send.
	/// Reads of this register go unanswered, until called with nothing.
	void ignoreReads(std::optional<std::uint16_t> address);
	/// Selecting this corner (0 to 3) sends no frames, until called with nothing.
	void silenceCorner(std::optional<int> corner);

private:
	StageSimulator(std::optional<int> existingMaster, std::string serialNumber, std::string version);
	PseudoTerminal &terminal() const override;

	class Private;
	std::unique_ptr<Private> d_;
};

/// kxsim stage [--serial TEXT] [--version TEXT] [--wire-timing]: runs a simulator, prints its
/// pty path and takes commands on stdin ("help" lists them); after the end of stdin it runs
/// until it is interrupted.
KXSIMULATORS_EXPORT int runStageSimulatorCommandLine(int argc, char **argv);

} // namespace KXSimulators
