#pragma once

#include <KXSimulators/SimulatorLine.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KXSimulators {

/// The firmware of a zoom microscope on the master side of a pseudo-terminal.
///
/// It answers register reads ("R" and four hex digits: "@", two digits, CR; "S": "@", one
/// character, CR) from a register file and takes writes ("W", register byte and value byte).
/// Registers: status flags (bit 4 zoom moving, 3 PC mode, 2 focusing, 1 LED off, 0 start-up
/// finished), LED level, zoom position (high and low byte), lens type, focus area, LED mode,
/// exposure level, the target position, serial-number characters and version components. Lens
/// type and version components are answered in decimal, everything else in hexadecimal.
///
/// Key codes written to register 1 are key events, 0x40 + key a press and 0x80 + key a release.
/// The behaviour of the keys is not fully defined by the device's protocol and is kept simple:
/// 0x4F toggles PC mode; 0x50/0x51 move the zoom in/out while held; 0x52/0x53 step it by
/// `stepSize`; 0x6E moves it to the target registers' position and 0x5E to 0; 0x54 + mode
/// starts focusing (once: for 0.8 s, nudging the position; auto: until stopped; none: stops),
/// 0x58 stops it; 0x59 toggles the LED; 0x5A/0x5B change the LED level by one; 0xE8 steps the
/// LED level by a quarter of its range, wrapping; 0x66/0x67 change the exposure level within
/// the model's range. Every other key is only recorded. Writes to other registers than the key,
/// focus area, LED mode and target registers are ignored; reads of unassigned registers and
/// malformed lines go unanswered.
///
/// While in PC mode it sends the heartbeat "#" CR every `heartbeatInterval` and counts the "#"
/// replies; a missing reply changes nothing. The capture button sends "#01".
///
/// Thread-safe; the firmware itself runs on the pseudo-terminal's thread.
class KXSIMULATORS_EXPORT MicroscopeSimulator : public SimulatorLine
{
public:
	enum class Model {
		RZ31,
		RZ31A,
		RZ33,
		RZ45,
		RZ47
	};
	/// "RZ31", "RZ31A", "RZ33", "RZ45", "RZ47", in any case.
	static std::optional<Model> modelNamed(std::string_view name);

	/// Register numbers.
	static constexpr std::uint16_t staflag = 0x00, keyco = 0x01, ledmax = 0x05, ledlv = 0x06, oposih = 0x09,
				       oposil = 0x0A, lenstyp = 0x0D, afarea = 0x0E, ledMode = 0x10, ev = 0x16,
				       assignPosH = 0x18, assignPosL = 0x19;
	/// Status flag bits.
	static constexpr std::uint8_t forwardingBit = 16, activeBit = 8, focusingBit = 4, ledOffBit = 2,
				      finishedBit = 1;

	static constexpr int maximumPosition = 2000;
	static constexpr int stepSize = 20;
	/// Zoom speed while a zoom key is held and while moving to a target, in positions per second.
	static constexpr double zoomSpeed = 1500;
	static constexpr std::chrono::milliseconds defaultHeartbeatInterval{ 500 };

	/// Starts up finished, not in PC mode, LED on at level 8, zoom at 0, lens type 0, version
	/// 1.2.10, the model's serial number. Throws std::system_error when no pty can be opened.
	explicit MicroscopeSimulator(Model model = Model::RZ47);
	/// The same firmware on the master of a pty that someone else opened (a mocked device
	/// node's); see PseudoTerminal(int).
	explicit MicroscopeSimulator(int existingMaster, Model model = Model::RZ47);
	~MicroscopeSimulator();
	MicroscopeSimulator(const MicroscopeSimulator &) = delete;
	MicroscopeSimulator &operator=(const MicroscopeSimulator &) = delete;

	Model model() const;
	/// "RZ47TW0100" and so on.
	std::string serialNumber() const;

	std::uint8_t registerValue(std::uint16_t address) const;
	/// Sets a register as the firmware would; the position registers also stop the zoom there.
	void setRegisterValue(std::uint16_t address, std::uint8_t value);
	std::uint8_t statusFlags() const;
	void setStatusFlags(std::uint8_t flags);
	int position() const;
	void setPosition(int position);
	void setVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t patch);
	/// The ten serial-number characters, first character first; shorter texts are padded with "0".
	void setSerialNumber(std::string_view serialNumber);

	/// Sends "#01".
	void pressCaptureButton();

	// requests() holds the request lines as "R0000", "W014F" and so on.
	int heartbeatsSent() const;
	int heartbeatReplies() const;

	void setHeartbeatInterval(std::chrono::milliseconds interval);
	void setHeartbeatEnabled(bool enabled);

private:
	MicroscopeSimulator(std::optional<int> existingMaster, Model model);
	PseudoTerminal &terminal() const override;

	class Private;
	std::unique_ptr<Private> d_;
};

/// kxsim microscope [--model NAME] [--wire-timing] [--status HEX] [--lens N] [--verbose]: runs
/// a simulator, prints its pty path and takes commands on stdin ("c" presses the capture
/// button; "help" lists the rest).
KXSIMULATORS_EXPORT int runMicroscopeSimulatorCommandLine(int argc, char **argv);

} // namespace KXSimulators
