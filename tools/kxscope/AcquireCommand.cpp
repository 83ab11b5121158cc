/*
 * Turns the options of the acquire command into an acquisition plan, brings up the devices and
 * runs the plan while reporting its progress. acquire() is the path through it: the plan is built
 * first, a Rig is filled by openStation() or openDevices(), the plan is validated against the
 * Rig's figures, and then the media library and the runner come in. Waiting is done by running the
 * main run loop, so device callbacks arrive during the waits. Failures travel as exceptions, and
 * the Rig's destructor then shuts down what was opened. runStationScan() takes the same path with
 * fixed options and prints one summary.
 */
#include "AcquireCommand.h"

#include "DeviceSession.h"
#include "Failure.h"
#include "Interruption.h"

#include <KXAcquisitionKit/AcquisitionRunner.h>
#include <KXAcquisitionKit/AcquisitionSteps.h>
#include <KXAcquisitionKit/ConnectedDevices.h>
#include <KXAcquisitionKit/PlanValidator.h>
#include <KXAcquisitionKit/StageCalibrationStore.h>

#include <KXBase/RunLoop.h>
#include <KXBase/URL.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/StationCamera.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/QD640.h>
#include <KXDeviceKit/RZDevice.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/MediaManager.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/Station.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace kxscope {

namespace {

using namespace KXAcquisitionKit;
using KXBase::RunLoop;
using KXDeviceKit::QD640;
using KXDeviceKit::QD640Attribute;
using KXDeviceKit::QD640Axis;
using Event = AcquisitionEvent;

/// The stage simulator's travel, and the settle time the station's stage takes to report.
constexpr double stationSettleTime = 0.02;
/// The stage simulator's ConstSpeed register, from a drive's block; the station's focus drives'
/// speed in µm/s.
constexpr std::uint16_t stationSpeedRegister = 0xA;
constexpr double autofocusDriveSpeed = 2000;

/// A number with a unit from the table, or a bare number in the first unit.
double parseWithUnit(const std::string &text, const std::string &option,
		     std::initializer_list<std::pair<const char *, double>> units, const std::string &what)
{
	// An unsigned number, an optional exponent, then a unit without digits or dots. "1.5min"
	// splits into 1.5 and "min", and "1e3" is a bare 1000. A minus sign or a trailing dot as in
	// "2." does not match and ends in the usage error.
	static const std::regex pattern(R"(^\s*([0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\s*([^\s0-9.]*)\s*$)");
	std::smatch match;
	if (std::regex_match(text, match, pattern)) {
		const double value = std::stod(match[1].str());
		const std::string unit = match[2].str();
		// Units must match exactly, including their case. Zero, an unknown unit and a product that
		// is not finite fall out of the loop into the error, so callers get a positive, finite
		// number.
		for (const auto &[name, factor] : units)
			if (unit == name && std::isfinite(value * factor) && value > 0)
				return value * factor;
	}
	throw usageError(option + ": '" + text + "' is no " + what);
}

std::pair<std::int64_t, std::int64_t> parseGrid(const std::string &text)
{
	// One to four digits without a leading zero, that is 1 to 9999, so the conversions below
	// cannot overflow. Rows come first: "5x3" is five rows of three columns.
	static const std::regex pattern(R"(^([1-9][0-9]{0,3})x([1-9][0-9]{0,3})$)");
	std::smatch match;
	if (!std::regex_match(text, match, pattern))
		throw usageError("--grid: '" + text + "' is not ROWSxCOLUMNS (5x5, say)");
	return { std::stoll(match[1].str()), std::stoll(match[2].str()) };
}

double parseOverlap(std::string text)
{
	if (!text.empty() && text.back() == '%')
		text.pop_back();
	char *end = nullptr;
	const double value = std::strtod(text.c_str(), &end);
	// A lone "%" is empty by now, and strtod() would stop at its end without complaint, hence the
	// check for empty text. The range is written as a negation so that "nan", which strtod()
	// accepts, is refused as well.
	if (text.empty() || *end != '\0' || !(value >= 0 && value < 100))
		throw usageError("--overlap: give a percentage from 0 to under 100 (15%, say)");
	return value;
}

std::string clockText(double seconds)
{
	// Rounded up and never negative: 59.2 gives "1:00", 3661 gives "1:01:01". The progress bar
	// passes the estimate minus the elapsed time, which drops below zero once a run takes longer
	// than estimated.
	const auto whole = std::int64_t(std::max(0.0, std::ceil(seconds)));
	char text[32];
	if (whole >= 3600)
		std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)(whole / 3600), (long long)(whole / 60 % 60),
			      (long long)(whole % 60));
	else
		std::snprintf(text, sizeof text, "%lld:%02lld", (long long)(whole / 60), (long long)(whole % 60));
	return text;
}

std::string secondsText(double seconds)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.1f s", seconds);
	return text;
}

/// What the run stands on: the devices, the camera's session and the figures for the plan.
struct Rig {
	// Declared first so that it is destroyed last: with a station, the connection and the stage
	// below talk to its pseudo-terminal.
	std::unique_ptr<KXSimulators::Station> station;
	KXDeviceKit::ConnectionPtr connection;
	KXDeviceKit::QD640Ptr stage;
	std::shared_ptr<KXDeviceKit::RZDevice> microscope;
	KXCameraKit::CaptureDevicePtr camera;
	KXCameraKit::CaptureSessionPtr session;
	// Must be filled before stageFigures(), which converts the stage's counts with it.
	StageCalibration calibration;
	// Filled piecemeal: the openers set the optics, stageFigures() the drives and openCamera() the
	// frame. Validation and the runner both calculate with it, so all three must be done before
	// either.
	StationFigures figures;
	/// The depth of field at the present zoom, when the optics are known (the station's).
	std::optional<double> depthOfField;
	std::unique_ptr<DeviceDiscovery> discovery;

	// Runs on every way out of acquire(), including a failure halfway through opening, so each
	// part is checked for existence first. The session stops before its camera is removed.
	// Deactivating the stage answers through a callback, for which the loop has to run; success or
	// failure ends the wait alike, since a destructor has nobody to tell.
	~Rig()
	{
		if (session)
			session->stopRunning();
		if (station && camera)
			KXCameraKit::removeStationCamera(camera);
		if (stage && stage->isActive()) {
			bool done = false;
			stage->deactivate([&done](bool) { done = true; });
			RunLoop::runUntil([&done] { return done; }, activationTimeLimit);
		}
	}
};

void activate(KXDeviceKit::BaseDevice &device, const Interruption &interruption)
{
	// Empty means no answer yet, false a reported failure. The wait also ends on an interruption
	// or at the time limit, and each of these ends without a success throws.
	std::optional<bool> active;
	device.activate([&active](bool success) { active = success; });
	RunLoop::runUntil([&] { return active.has_value() || interruption.requested(); }, activationTimeLimit);
	if (!active || !*active)
		throw runFailure("the " + device.name() + " did not activate");
}

// Gives nothing both when the stage has no value for the attribute and when the value is not an
// integer.
std::optional<std::int64_t> stageValue(const QD640 &stage, QD640Attribute attribute)
{
	const auto value = stage.attributeValue(attribute);
	if (const auto *number = value ? std::get_if<std::int64_t>(&*value) : nullptr)
		return *number;
	return std::nullopt;
}

/// The stage's drives in µm from its counts and the calibration. The device library reads no
/// travel from the controller: the simulator's is known, a real stage's is taken as the
/// controller's whole count range.
void stageFigures(Rig &rig, double stepsPerSecond, double settleTime)
{
	const auto drive = [&](QD640Axis axis) -> std::optional<StationFigures::Drive> {
		const auto current = stageValue(*rig.stage, QD640Attribute::position(axis));
		if (!current)
			return std::nullopt;
		std::int64_t minimum = std::numeric_limits<std::int32_t>::min();
		std::int64_t maximum = std::numeric_limits<std::int32_t>::max();
		if (rig.station) {
			// The simulator's register blocks are numbered x, y, sens, lens, tune. openStation()
			// uses the same numbers 2 and 3 for sens and lens.
			const auto index = std::size_t(axis == QD640Axis::x ? 0 : axis == QD640Axis::y ? 1
									  : axis == QD640Axis::sens    ? 2
									  : axis == QD640Axis::lens    ? 3
												       : 4);
			// The simulator's travel starts at 0, and its end is read from the register after the
			// start of the drive's block. If that register has no value, the 32-bit maximum stays.
			minimum = 0;
			maximum = rig.station->stage().registerValue(KXSimulators::StageSimulator::singleDriveGetBlocks[index] + 1).value_or(maximum);
		}
		return rig.calibration.drive(axis, minimum, maximum, *current, stepsPerSecond, settleTime);
	};
	// Positions cannot be planned without x and y, so a missing place is an error here. The focus
	// drives below are optional: one that reports no place is simply absent from the map, and
	// later code has to look it up instead of assuming it.
	for (QD640Axis axis : { QD640Axis::x, QD640Axis::y }) {
		auto figures = drive(axis);
		if (!figures)
			throw runFailure("the stage controller did not report the place of its " + std::string(KXDeviceKit::toString(axis)) + " drive");
		(axis == QD640Axis::x ? rig.figures.x : rig.figures.y) = *figures;
	}
	for (QD640Axis axis : { QD640Axis::sens, QD640Axis::lens, QD640Axis::tune })
		if (auto figures = drive(axis))
			rig.figures.focusDrives[axis] = *figures;
}

void openCamera(Rig &rig, const KXCameraKit::CaptureDevicePtr &camera)
{
	auto input = KXCameraKit::CaptureDeviceInput::make(camera);
	if (!input)
		throw runFailure("the camera " + camera->localizedName() + " does not open");
	rig.camera = camera;
	rig.session = KXCameraKit::CaptureSession::make();
	if (!rig.session->addInput(*input))
		throw runFailure("the camera " + camera->localizedName() + " does not open");
	rig.session->startRunning();
	const auto format = camera->activeFormat();
	rig.figures.frameWidth = format.videoDimensions().width;
	rig.figures.frameHeight = format.videoDimensions().height;
	// 30 frames per second give an interval of about 0.033 s. A format that states no rate keeps
	// the default interval, which also avoids dividing by zero.
	if (format.maxFrameRate() > 0)
		rig.figures.frameInterval = 1 / format.maxFrameRate();
}

/// A station in this process: its stage over its pty, its camera through the camera library.
void openStation(Rig &rig, const AcquireOptions &options, const Interruption &interruption)
{
	KXSimulators::Station::Options settings;
	// Two to four digits a side, so 10 to 9999 pixels, and std::stoi() cannot overflow.
	static const std::regex size(R"(^([1-9][0-9]{1,3})x([1-9][0-9]{1,3})$)");
	std::smatch match;
	if (!std::regex_match(options.stationSize, match, size))
		throw usageError("--station-size: '" + options.stationSize + "' is not WIDTHxHEIGHT");
	settings.width = std::stoi(match[1].str());
	settings.height = std::stoi(match[2].str());
	// The same speed goes to stageFigures() further down, so that the plan's estimate reckons with
	// the speed the simulated stage was given.
	settings.stageSpeed = 20000;
	rig.station = std::make_unique<KXSimulators::Station>(settings);
	rig.connection =
		KXDeviceKit::Connection::make(KXSerial::SerialPort::make(rig.station->stage().slavePath(), 0x10C4, 0xEA60));
	if (!rig.connection->open())
		throw runFailure("the station's stage does not open");
	std::optional<KXDeviceKit::IdentificationInfo> info;
	QD640::identify(rig.connection, [&info](KXDeviceKit::IdentificationInfo table) { info = std::move(table); });
	RunLoop::runUntil([&] { return info.has_value() || interruption.requested(); }, discoveryTimeLimit);
	// The identification answers through a callback. If none came before the time limit or an
	// interruption, there is no table to build a stage from, and the null pointer leads to the
	// failure below.
	rig.stage = info ? QD640::make(rig.connection, *info) : nullptr;
	if (!rig.stage)
		throw runFailure("the station's stage was not identified");
	rig.stage->registerDescriptors();
	activate(*rig.stage, interruption);

	// The step sizes come straight from the simulator's settings, so a station needs no stored
	// calibration.
	rig.calibration.xMicrometresPerStep = rig.calibration.yMicrometresPerStep = settings.xyStepSize;
	rig.calibration.zMicrometresPerStep = { { QD640Axis::lens, settings.lensStepSize },
						{ QD640Axis::sens, settings.sensStepSize } };
	// A station brings no microscope device, and rig.microscope stays null. The optics are
	// therefore entered by hand, with the zoom from the simulator's own state; the depth of field
	// below is worked out for that same zoom.
	rig.figures.model = KXDeviceKit::RZDevice::Model::RZ47;
	rig.figures.lensType = KXDeviceKit::RZDevice::LensType::x4;
	rig.figures.zoomPosition = rig.station->truth().zoomPosition;
	stageFigures(rig, double(settings.stageSpeed), stationSettleTime);
	rig.depthOfField = rig.station->optics().depthOfField(int(rig.figures.zoomPosition));
	// The autofocus judges frames that stream while the drive sweeps: the focus drives at 2 mm/s
	// give it some thirty of them, where the x and y drives go fast.
	for (const auto &[index, stepSize] : { std::pair{ 2, settings.sensStepSize }, std::pair{ 3, settings.lensStepSize } }) {
		// The register takes steps per second, so the speed in µm/s is divided by the step size in
		// µm: with steps of 0.5 µm, 2000 µm/s would become 4000.
		const auto speed = std::llround(autofocusDriveSpeed / stepSize);
		rig.station->stage().setRegisterValue(KXSimulators::StageSimulator::singleDriveGetBlocks[std::size_t(index)] + stationSpeedRegister, speed);
		const auto axis = index == 2 ? QD640Axis::sens : QD640Axis::lens;
		// stageFigures() entered these drives with the fast speed of x and y. The figure has to
		// follow the register, or the plan would be reckoned with a speed the drive no longer has.
		if (auto drive = rig.figures.focusDrives.find(axis); drive != rig.figures.focusDrives.end())
			drive->second.speed = autofocusDriveSpeed;
	}
	openCamera(rig, KXCameraKit::addStationCamera(rig.station->startFeed()));
}

/// The devices the device center finds, with the stage's stored calibration, and a camera.
void openDevices(Rig &rig, const AcquireOptions &options, const Interruption &interruption)
{
	prepareDevices(options.device, parsePorts(options.device.ports));
	rig.discovery = std::make_unique<DeviceDiscovery>();
	rig.discovery->start();
	rig.stage = std::dynamic_pointer_cast<QD640>(rig.discovery->waitForDevice(KXDeviceKit::DeviceType::QD640, interruption));
	// A microscope is optional, so nothing waits for one by name. Discovery has to settle first,
	// or one still being identified would be taken for absent and the figures would keep their
	// default optics.
	RunLoop::runUntil([&] { return rig.discovery->isSettled() || interruption.requested(); }, discoveryTimeLimit);
	rig.microscope = std::dynamic_pointer_cast<KXDeviceKit::RZDevice>(DeviceDiscovery::firstDevice(KXDeviceKit::DeviceType::RZDevice));
	activate(*rig.stage, interruption);
	if (rig.microscope) {
		activate(*rig.microscope, interruption);
		rig.figures.model = rig.microscope->model();
		// A value that is missing or of another type leaves the default in the figures, here and
		// for the zoom position.
		if (auto lens = rig.microscope->attributeValue(KXDeviceKit::RZDevice::Attribute::lensType))
			if (const auto *type = std::get_if<KXDeviceKit::RZDevice::LensType>(&*lens))
				rig.figures.lensType = *type;
		if (auto position = rig.microscope->attributeValue(KXDeviceKit::RZDevice::Attribute::position))
			if (const auto *value = std::get_if<std::int64_t>(&*position))
				rig.figures.zoomPosition = *value;
	}
	const auto file = StageCalibrationStore::defaultFile();
	if (!file)
		throw runFailure("no home directory for the stage calibrations");
	StageCalibrationStore store(*file);
	// Two layers: the outer result fails when the store cannot be read, the inner optional is
	// empty when it holds nothing for this serial number. Each gets its own message.
	auto stored = store.calibration(rig.stage->serialNumber());
	if (!stored)
		throw runFailure("the stage calibrations do not read: " + stored.error());
	if (!*stored)
		throw runFailure("no calibration is stored for the stage " + rig.stage->serialNumber() + " (see docs/acquisition.md)");
	rig.calibration = **stored;
	rig.figures.cameraQuarterTurned = rig.calibration.orientation.isQuarterTurned();
	// The x drive's speed stands for all the drives, in steps per second, with 2000 when the
	// controller reports none.
	const auto speed = stageValue(*rig.stage, QD640Attribute::speed(QD640Axis::x, KXDeviceKit::QD640MotorMode::normal));
	stageFigures(rig, double(speed.value_or(2000)), 0.05);

	KXCameraKit::CaptureDevicePtr camera;
	if (!options.camera.empty()) {
		camera = KXCameraKit::CaptureDevice::device(options.camera);
		if (!camera)
			throw runFailure("no camera " + options.camera);
	} else {
		const auto cameras = KXCameraKit::CaptureDevice::devices();
		if (cameras.empty())
			throw runFailure("no camera is connected");
		camera = cameras.front();
	}
	openCamera(rig, camera);
}

// Gives an empty text for kinds that have no line of their own, such as a saved frame, and the
// caller then prints nothing. Late and skipped events must carry a lateness and focused ones a z,
// which are read unchecked; a lateness of 0.25 s prints as 250 ms. An unfocused event may come
// without a z.
std::string eventText(const Event &event, const std::string &path)
{
	switch (event.kind) {
	case Event::Kind::planned: return "acquiring " + std::to_string(event.framesPlanned) + " frames into " + path;
	case Event::Kind::late:
		return "time point " + std::to_string(event.timePoint) + " starts " + std::to_string(int(std::lround(*event.lateness * 1000))) + " ms late";
	case Event::Kind::skipped:
		return "time point " + std::to_string(event.timePoint) + " skipped, " + std::to_string(int(std::lround(*event.lateness * 1000))) + " ms late";
	case Event::Kind::focused: return "position " + std::to_string(event.position) + " focused at " + std::to_string(int(std::lround(*event.z))) + " um";
	case Event::Kind::unfocused:
		return "position " + std::to_string(event.position) + " kept its focus" +
		       (event.z ? " at " + std::to_string(int(std::lround(*event.z))) + " um" : "") + ": " + event.message;
	case Event::Kind::processed: return event.step + ": wrote " + event.output;
	case Event::Kind::paused: return "paused";
	case Event::Kind::resumed: return "resumed";
	case Event::Kind::ended:
		return "ended: " + std::string(Event::name(*event.reason)) + (event.message.empty() ? "" : " (" + event.message + ")") +
		       ", " + std::to_string(event.framesSaved) + " of " + std::to_string(event.framesPlanned) + " frames saved in " + path;
	default: return {};
	}
}

} // namespace

/// Main thread.
double parseDuration(const std::string &text, const std::string &option)
{
	// The empty unit comes first and counts as seconds: "2" is 2, "500ms" is 0.5 and "1.5min" is
	// 90.
	return parseWithUnit(text, option, { { "", 1 }, { "s", 1 }, { "ms", 1e-3 }, { "min", 60 }, { "h", 3600 } },
			     "duration (2s, 500ms, 1.5min, 1h)");
}

/// Main thread.
double parseLength(const std::string &text, const std::string &option)
{
	// The result is in micrometres, also for a bare number: "20" is 20 and "0.5mm" is 500.
	return parseWithUnit(text, option, { { "", 1 }, { "um", 1 }, { "µm", 1 }, { "mm", 1000 } }, "length (20um, 0.5mm)");
}

/// Main thread.
AcquisitionPlan planFromOptions(const AcquireOptions &options)
{
	// These options describe the plan itself and would compete with a plan file. --policy and
	// --depth-of-field are not among them: they concern how a plan is run and still apply beside
	// --plan.
	const bool fromOptions = options.every || options.count || options.duration || options.grid || options.overlap ||
				 options.focusStack || options.step || options.autofocus || !options.then.empty();
	if (options.planFile) {
		if (fromOptions)
			throw usageError("--plan takes the whole plan: give no --every, --count, --duration, --grid, --overlap, "
					 "--focus-stack, --step, --autofocus or --then beside it");
		std::ifstream in(*options.planFile);
		if (!in)
			throw usageError("--plan: cannot read " + *options.planFile);
		std::stringstream text;
		text << in.rdbuf();
		// Parsing is the one check made here. Whether the plan suits the devices is decided in
		// acquire(), as for a plan built from options.
		auto plan = AcquisitionPlan::fromJson(text.str());
		if (!plan)
			throw usageError("--plan: " + *options.planFile + ": " + plan.error().description());
		return *plan;
	}
	AcquisitionPlan plan;
	// --every goes with exactly one of --count and --duration, and the checks below refuse the
	// other mixes one by one. With none of the three the plan keeps its default time setting.
	if (options.every || options.count || options.duration) {
		if (!options.every)
			throw usageError("--count and --duration need --every");
		if (options.count && options.duration)
			throw usageError("give --count or --duration, not both");
		if (!options.count && !options.duration)
			throw usageError("--every needs --count or --duration");
		AcquisitionPlan::TimePoints time;
		time.interval = parseDuration(*options.every, "--every");
		if (options.count) {
			if (*options.count < 1)
				throw usageError("--count: give 1 or more");
			time.count = *options.count;
		} else {
			time.duration = parseDuration(*options.duration, "--duration");
		}
		plan.time = time;
	}
	if (options.overlap && !options.grid)
		throw usageError("--overlap needs --grid");
	if (options.grid) {
		AcquisitionPlan::Grid grid;
		std::tie(grid.rows, grid.columns) = parseGrid(*options.grid);
		if (options.overlap)
			grid.overlapPercent = parseOverlap(*options.overlap);
		plan.positions = grid;
	}
	// Together with the check inside the next block, this makes --focus-stack and --step come as a
	// pair.
	if (options.step && !options.focusStack)
		throw usageError("--step needs --focus-stack");
	if (options.focusStack) {
		if (*options.focusStack < 1 || *options.focusStack > 10000)
			throw usageError("--focus-stack: give 1 to 10000 planes");
		if (!options.step)
			throw usageError("--focus-stack needs --step");
		const double step = parseLength(*options.step, "--step");
		AcquisitionPlan::FocusSteps focus;
		// Anything but "sens" and "tune" means the lens drive; the option's own check lets no
		// fourth name through.
		focus.drive = options.drive == "sens" ? QD640Axis::sens : options.drive == "tune" ? QD640Axis::tune
												  : QD640Axis::lens;
		// Centred on the focus where the run starts.
		const double half = step * double(*options.focusStack - 1) / 2;
		// Both ends are planes, hence one step fewer than planes: 5 planes 20 µm apart run from
		// -40 to 40. An even number has no plane on the focus itself, 4 planes giving -30, -10, 10
		// and 30. A single plane gives 0 for both ends.
		focus.from = -half;
		focus.to = half;
		focus.step = step;
		plan.focus = focus;
	}
	if (options.autofocus)
		plan.autofocus = AcquisitionPlan::Autofocus::perPosition;
	// The steps keep the order in which they were given. Each needs its source in the plan, so
	// this comes after the focus and the positions have been set.
	for (const auto &step : options.then) {
		const auto kind = step == "merge" ? AcquisitionPlan::AfterwardsStep::mergeStack : AcquisitionPlan::AfterwardsStep::stitchGrid;
		if (std::ranges::find(plan.afterwards, kind) != plan.afterwards.end())
			throw usageError("--then " + step + ": give each step once");
		if (kind == AcquisitionPlan::AfterwardsStep::mergeStack && !plan.focus)
			throw usageError("--then merge needs --focus-stack");
		if (kind == AcquisitionPlan::AfterwardsStep::stitchGrid && !std::holds_alternative<AcquisitionPlan::Grid>(plan.positions))
			throw usageError("--then stitch needs --grid");
		plan.afterwards.push_back(kind);
	}
	return plan;
}

/// Main thread.
CLI::App *addAcquireCommand(CLI::App &app, AcquireOptions &options)
{
	// The options are bound by reference and written when the app parses its arguments, so the
	// struct must outlive that. Dependencies between options are left to planFromOptions(); the
	// checks here look at one value at a time.
	auto *command = app.add_subcommand("acquire", "run a time-lapse, a grid scan or a focus stack into one dataset "
						      "(OME-TIFF) in the image directory");
	command->add_option("--plan", options.planFile, "the plan as a JSON file (docs/acquisition-plan.schema.json)");
	command->add_option("--every", options.every, "a time point every DURATION (2s, 500ms, 1min)");
	command->add_option("--count", options.count, "this many time points");
	command->add_option("--duration", options.duration, "time points for this long (DURATION)");
	command->add_option("--grid", options.grid, "tiles of ROWSxCOLUMNS around the stage's position (5x5)");
	command->add_option("--overlap", options.overlap, "the grid's overlap (15%; default 10%)");
	command->add_option("--focus-stack", options.focusStack, "this many focus planes around the focus");
	command->add_option("--step", options.step, "the focus planes' step (20um, 0.1mm)");
	command->add_option("--drive", options.drive, "the stage's z drive for the focus planes (default lens)")
		->check(CLI::IsMember({ "lens", "sens", "tune" }));
	command->add_flag("--autofocus", options.autofocus, "autofocus at every stage position before its first frame");
	command->add_option("--depth-of-field", options.depthOfField,
			    "the depth of field at the zoom, in micrometres, for the autofocus (default: the station's, else 35)")
		->check(CLI::Range(0.001, 100000.0));
	command->add_option("--then", options.then, "after the acquisition: merge (each position's focus stack) or stitch "
						    "(the grid), beside the dataset; repeatable")
		->check(CLI::IsMember({ "merge", "stitch" }));
	command->add_option("--policy", options.policy, "a time point that cannot start on time: run it late, or skip it "
							"(default late)")
		->check(CLI::IsMember({ "late", "skip" }));
	command->add_option("--out", options.out, "the image directory for this run (default: the one configured)");
	command->add_option("--camera", options.camera, "the camera's unique ID (default: the first camera)");
	command->add_flag("--station", options.station, "run on a simulated station in this process, no hardware needed");
	command->add_option("--station-size", options.stationSize, "the simulated station's frame (WIDTHxHEIGHT, default 640x480)");
	command->add_flag("--dry-run", options.dryRun, "validate the plan and print the estimate, moving nothing");
	command->add_option("--port", options.device.ports, "look for the devices on this port as well (PATH[:TYPE])");
	command->add_flag("--json", options.device.json, "one JSON object per line");
	command->add_flag("--verbose", options.device.verbose, "print the log texts and the bytes on the serial links");
	return command;
}

namespace {

/// Runs the acquisition; with everyEvent, prints the estimate and each of the runner's events,
/// else nothing. The last event.
Event acquire(const AcquireOptions &options, const JsonOutput &output, bool everyEvent)
{
	// Built before any device is opened, so that a mistake in the options is reported without
	// touching hardware.
	const AcquisitionPlan plan = planFromOptions(options);
	const Interruption interruption;
	// Declared ahead of the runner and the steps, which are thus destroyed before the devices they
	// work with are shut down.
	Rig rig;
	if (options.station)
		openStation(rig, options, interruption);
	else
		openDevices(rig, options, interruption);
	// Catches an interruption that came outside the waits, or in one whose result was still good
	// enough to go on.
	if (interruption.requested())
		throw runFailure("interrupted");

	// Validation may yield an estimate even for a plan it rejects, so the estimate is printed
	// first and the problems follow, joined into one message.
	const auto report = PlanValidator::validate(plan, rig.figures);
	if (report.estimate && everyEvent)
		output.emit({ { "event", "estimate" },
			      { "frames", report.estimate->frames },
			      { "seconds", report.estimate->totalDuration },
			      { "bytes", report.estimate->diskBytes } },
			    "the plan takes " + std::to_string(report.estimate->frames) + " frames, about " +
				    clockText(report.estimate->totalDuration) + " and " +
				    std::to_string(report.estimate->diskBytes / 1000000) + " MB at most");
	if (!report.isValid()) {
		std::string reasons;
		for (const auto &problem : report.problems)
			reasons += (reasons.empty() ? "" : "; ") + (problem.path.empty() ? "" : problem.path + ": ") + problem.reason;
		throw runFailure("the plan cannot run: " + reasons);
	}
	// The figures come from the devices, so even a dry run has opened them. Returning here lets
	// the Rig shut them down before a dataset is created.
	if (options.dryRun)
		return {};

	std::shared_ptr<KXMediaKit::MediaManager> manager;
	if (options.out) {
		std::error_code error;
		// The error code keeps this call from throwing. Whether the directory can be used is left
		// to setDirectory() below, which has the say.
		std::filesystem::create_directories(*options.out, error);
		auto util = KXMediaKit::DirectoryUtil::make(std::nullopt, KXMediaKit::DirectoryUtil::defaultLatency);
		if (!util)
			throw runFailure("the media library does not start");
		manager = KXMediaKit::MediaManager::make(*util);
		if (!manager->setDirectory(KXBase::URL::fileURL(JsonOutput::path(*options.out)), KXMediaKit::MediaDirectory::image))
			throw runFailure("cannot use " + *options.out + " as the image directory");
	} else {
		manager = KXMediaKit::MediaManager::shared();
		if (!manager->directoryURL(KXMediaKit::MediaDirectory::image))
			throw usageError("no image directory is set: give --out DIR");
	}

	AcquisitionRunner::Options runOptions;
	runOptions.overrunPolicy = options.policy == "skip" ? AcquisitionRunner::OverrunPolicy::skip : AcquisitionRunner::OverrunPolicy::runLate;
	auto devices = ConnectedDevices::make({ rig.stage, rig.microscope, rig.session, rig.calibration, std::nullopt, 60 });
	AcquisitionRunner runner(plan, rig.figures, devices, runOptions);
	AcquisitionSteps::Options stepOptions;
	// In order of preference: the option, the depth the station's optics gave, the default of the
	// autofocus step.
	stepOptions.autofocus.depthOfField = options.depthOfField.value_or(rig.depthOfField.value_or(stepOptions.autofocus.depthOfField));
	// Dereferenced unchecked, which relies on --drive accepting nothing but the names of z drives.
	stepOptions.autofocus.drive = *KXDeviceKit::qd640AxisFromName(options.drive);
	// A loaded machine may hold the loop up a while: only a long silence counts as lost.
	stepOptions.autofocus.stageTimeout = 5;
	stepOptions.autofocus.frameTimeout = 5;
	const auto steps = AcquisitionSteps::make({ rig.stage, rig.session, devices, rig.calibration }, stepOptions);
	// The steps have to be in the runner before it starts, and they stay in scope until the run
	// has ended.
	if (const auto installed = steps->install(runner, plan); !installed)
		throw runFailure("the acquisition does not start: " + installed.error());

	// The bar redraws one line with carriage returns, which makes sense on a terminal but would
	// garble a pipe or the JSON lines.
	const bool bar = !output.isJson() && ::isatty(STDOUT_FILENO);
	const double total = report.estimate ? report.estimate->totalDuration : 0;
	std::string path;
	Event last;
	runner.setEventHandler([&](const Event &event) {
		// Kept even when nothing is printed: it is the return value and supplies the message if
		// the run fails.
		last = event;
		if (!everyEvent)
			return;
		if (output.isJson()) {
			// The event's own JSON is parsed again so that its paths can be replaced by the form
			// the rest of the command's output uses.
			Json json = Json::parse(event.toJson());
			json["path"] = JsonOutput::path(event.path);
			if (!event.output.empty())
				json["output"] = JsonOutput::path(event.output);
			output.emit(json, "");
			return;
		}
		if (bar && (event.kind == Event::Kind::saved || event.kind == Event::Kind::ended)) {
			const int width = 30;
			// With 5 of 20 frames saved this is 0.25, and 7 of the 30 characters are filled. A
			// plan without frames counts as done, which avoids dividing by zero.
			const double done = event.framesPlanned > 0 ? double(event.framesSaved) / double(event.framesPlanned) : 1;
			const int filled = int(done * width);
			std::printf("\r[%s%s] %lld/%lld frames, %s left ", std::string(std::size_t(filled), '#').c_str(),
				    std::string(std::size_t(width - filled), '-').c_str(), (long long)event.framesSaved,
				    (long long)event.framesPlanned, clockText(total - event.elapsed).c_str());
			// Ends the redrawn line, so that the closing text printed further down starts on a
			// fresh one. A saved frame goes the same way, but eventText() has nothing for it.
			if (event.kind == Event::Kind::ended)
				std::printf("\n");
			std::fflush(stdout);
		}
		if (bar && event.kind == Event::Kind::processing) {
			// The trailing blanks cover what a slightly longer text left behind on the same line.
			std::printf("\r%s: %s %lld/%lld   ", event.step.c_str(), event.phase.c_str(), (long long)event.done.value_or(0),
				    (long long)event.total.value_or(0));
			std::fflush(stdout);
			return;
		}
		if (const std::string text = eventText(event, path); !text.empty())
			output.note(text);
	});
	// The runner asks for its dataset through this function once it knows the layout. The path is
	// noted here because the event handler's texts name it.
	auto started = runner.start([&](const KXMediaKit::DatasetLayout &layout)
					    -> KXBase::Result<KXMediaKit::DatasetWriter, std::string> {
		auto writer = manager->createDataset(layout, std::nullopt);
		if (!writer)
			return KXBase::Failure(writer.error().message());
		path = writer->url().path().string();
		return std::move(*writer);
	});
	if (!started)
		throw runFailure("the acquisition does not start: " + started.error());
	bool cancelled = false;
	RunLoop::runUntil([&] {
		// The condition doubles as the place where an interruption is noticed. The flag makes the
		// cancel request go out once, and the loop keeps running until the runner itself says it
		// has ended, so that it can wind up.
		if (interruption.requested() && !cancelled) {
			cancelled = true;
			runner.cancel();
		}
		return runner.state() == AcquisitionRunner::State::ended;
	},
			  1e9);
	const auto reason = runner.endReason();
	// A cancelled run counts as a normal end and returns its last event like a completed one.
	// Other reasons become a failure, with the last event's message if it has one.
	if (reason != Event::EndReason::completed && reason != Event::EndReason::cancelled)
		throw runFailure("the acquisition ended: " + std::string(Event::name(*reason)) +
				 (last.message.empty() ? "" : ": " + last.message));
	return last;
}

} // namespace

/// Main thread.
void runAcquire(const AcquireOptions &options, const JsonOutput &output)
{
	acquire(options, output, true);
}

/// Main thread.
void runStationScan(const std::filesystem::path &imageDirectory, const JsonOutput &output)
{
	// Without --every there is a single time point, so the scan plans 2 x 2 tiles of 3 planes, 12
	// frames, with the planes at -20, 0 and 20 µm around the focus.
	AcquireOptions options;
	options.station = true;
	options.stationSize = "320x240";
	options.grid = "2x2";
	options.overlap = "15%";
	options.focusStack = 3;
	options.step = "20um";
	options.out = imageDirectory.string();
	// Run quietly, so that the output is the one summary below. An interrupted scan also gets
	// here, with the number of frames saved up to then.
	const Event ended = acquire(options, output, false);
	output.emit({ { "event", "scan" },
		      { "path", JsonOutput::path(ended.path) },
		      { "frames", ended.framesSaved },
		      { "seconds", ended.elapsed } },
		    "   scanned a 2x2 grid of 3 focus planes on a simulated station: " + std::to_string(ended.framesSaved) +
			    " frames in " + secondsText(ended.elapsed) + " into " +
			    std::filesystem::path(ended.path).filename().string());
}

} // namespace kxscope
