#pragma once

// A simulated station in this process, reached as a program reaches one: its stage controller
// over the pty through the device library, its camera through the camera library's session. For
// the autofocus's tests and benchmark.
#include <KXAcquisitionKit/Autofocus.h>

#include <KXBase/RunLoop.h>
#include <KXCameraKit/CaptureDeviceInput.h>
#include <KXCameraKit/CaptureSession.h>
#include <KXCameraKit/CaptureVideoDataOutput.h>
#include <KXCameraKit/StationCamera.h>
#include <KXDeviceKit/Connection.h>
#include <KXDeviceKit/QD640.h>
#include <KXSerial/SerialPort.h>
#include <KXSimulators/Station.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace KXAcquisitionKit::Testing {

class AutofocusStation
{
public:
	/// The highest zoom of the station's default microscope: the shallowest depth of field.
	static constexpr int highestZoom = 0;

	explicit AutofocusStation(KXSimulators::Station::Options options) : station(options)
	{
		station.microscope().setPosition(highestZoom);
		connection = KXDeviceKit::Connection::make(
			KXSerial::SerialPort::make(station.stage().slavePath().string(), 0x10C4, 0xEA60));
		if (!connection->open())
			throw std::runtime_error("cannot open the station's stage pty");
		// A few tries: under a sanitizer an answer can miss the connection's short answer time.
		for (int attempt = 0; attempt < 5 && !stage; ++attempt) {
			std::optional<KXDeviceKit::IdentificationInfo> info;
			KXDeviceKit::QD640::identify(connection,
						     [&](KXDeviceKit::IdentificationInfo table) { info = std::move(table); });
			if (KXBase::RunLoop::runUntil([&] { return info.has_value(); }, 20))
				stage = KXDeviceKit::QD640::make(connection, *info);
		}
		if (!stage)
			throw std::runtime_error("the stage was not identified");
		stage->registerDescriptors();
		std::optional<bool> active;
		stage->activate([&](bool success) { active = success; });
		if (!KXBase::RunLoop::runUntil([&] { return active.has_value(); }, 30) || !*active)
			throw std::runtime_error("the stage did not activate");

		camera = KXCameraKit::addStationCamera(station.startFeed().string());
		if (!camera)
			throw std::runtime_error("the station's camera does not answer");
		auto input = KXCameraKit::CaptureDeviceInput::make(camera);
		if (!input)
			throw std::runtime_error("no input for the station's camera");
		session = KXCameraKit::CaptureSession::make();
		session->addInput(*input);
		frames = KXCameraKit::CaptureVideoDataOutput::make();
		session->addOutput(frames);
		session->startRunning();
		if (!KXBase::RunLoop::runUntil([&] { return station.feedClients() > 0; }, 30))
			throw std::runtime_error("the session did not connect to the station's camera");
	}

	~AutofocusStation()
	{
		session->stopRunning();
		session.reset();
		KXCameraKit::removeStationCamera(camera);
	}

	/// Puts the stage's x and y there at once, as a slide is put down (no move).
	void place(double x, double y)
	{
		const double step = station.options().xyStepSize;
		station.stage().setRegisterValue(KXSimulators::StageSimulator::singleDriveGetBlocks[0], std::llround(x / step));
		station.stage().setRegisterValue(KXSimulators::StageSimulator::singleDriveGetBlocks[1], std::llround(y / step));
	}

	/// The focus (µm above the mean plane) at which the lens drive stands at a count.
	double focusOfLens(std::int64_t steps) const
	{
		const auto &o = station.options();
		return static_cast<double>(steps - o.focusLensSteps) * o.lensStepSize;
	}
	std::int64_t lensForFocus(double focus) const
	{
		const auto &o = station.options();
		return o.focusLensSteps + std::llround(focus / o.lensStepSize);
	}

	/// Moves the lens drive through the controller and waits for its arrival.
	bool moveLens(std::int64_t steps)
	{
		using KXDeviceKit::QD640;
		stage->performAction(QD640::Action::setPosition(KXDeviceKit::QD640Axis::lens, steps));
		return KXBase::RunLoop::runUntil(
			[&] {
				const auto value = stage->attributeValue(QD640::Attribute::position(KXDeviceKit::QD640Axis::lens));
				return value && std::get<std::int64_t>(*value) == steps &&
				       station.truth().lensSteps == steps;
			},
			30);
	}

	/// The median height of the view now: where most of it is in focus.
	double surface() const
	{
		auto heights = station.heightMap();
		std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
		return heights[heights.size() / 2];
	}

	double depthOfField() const { return station.optics().depthOfField(station.truth().zoomPosition); }

	/// Whether the view around (x, y) at the present zoom is all textured or all blank, on a grid.
	bool viewIs(double x, double y, bool blank) const
	{
		const auto &o = station.options();
		const double width = station.optics().fieldOfViewWidth(highestZoom), height = width * o.height / o.width;
		for (int i = 0; i <= 8; ++i)
			for (int j = 0; j <= 8; ++j)
				if (station.specimen().isBlankAt(x + width * (i / 8.0 - 0.5), y + height * (j / 8.0 - 0.5)) !=
				    blank)
					return false;
		return true;
	}

	/// Autofocus options for the lens drive at the present zoom.
	Autofocus::Options autofocusOptions() const
	{
		Autofocus::Options options;
		options.drive = KXDeviceKit::QD640Axis::lens;
		options.micrometresPerStep = station.options().lensStepSize;
		options.depthOfField = depthOfField();
		// A loaded machine may hold the main loop or the camera up for a while: only a closed port
		// or a long silence counts as lost.
		options.stageTimeout = 10;
		options.frameTimeout = 10;
		return options;
	}

	/// Runs an autofocus to its end on the main loop.
	std::optional<AutofocusResult> run(Autofocus &autofocus, double timeout = 30)
	{
		std::optional<AutofocusResult> result;
		if (!autofocus.start([&](const AutofocusResult &r) { result = r; }))
			return std::nullopt;
		KXBase::RunLoop::runUntil([&] { return result.has_value(); }, timeout);
		return result;
	}

	KXSimulators::Station station;
	KXDeviceKit::ConnectionPtr connection;
	KXDeviceKit::QD640Ptr stage;
	KXCameraKit::CaptureDevicePtr camera;
	KXCameraKit::CaptureSessionPtr session;
	std::shared_ptr<KXCameraKit::CaptureVideoDataOutput> frames;
};

} // namespace KXAcquisitionKit::Testing
