/*
 * Offers a virtual camera's exposure and gain as two controls over one shared VirtualExposure
 * object. read() builds the descriptions anew from its constants and current values, and write()
 * stores straight into it, so no list has to be read before a write.
 */
#include "../capture/VirtualExposure.h"
#include "ControlBackend.h"
#include "ControlNames.h"

namespace KXCameraKit::Controls {

namespace {

using Capture::VirtualExposure;

class VirtualControlBackend : public CameraControls::Backend
{
public:
	explicit VirtualControlBackend(std::shared_ptr<VirtualExposure> exposure) : exposure_(std::move(exposure)) {}

	KXBase::Result<std::vector<CameraControl>, CaptureServiceError> read() override
	{
		CameraControl exposure;
		exposure.name = "exposure_time_absolute";
		exposure.label = "Exposure Time, Absolute";
		exposure.minimum = VirtualExposure::minimumExposure;
		exposure.maximum = VirtualExposure::maximumExposure;
		exposure.defaultValue = VirtualExposure::defaultExposure;
		// Read from the shared object at each call, so a value changed elsewhere shows up in the
		// next list.
		exposure.value = exposure_->exposure.load();
		CameraControl gain;
		gain.name = "gain";
		gain.label = "Gain";
		gain.minimum = VirtualExposure::minimumGain;
		gain.maximum = VirtualExposure::maximumGain;
		gain.defaultValue = VirtualExposure::defaultGain;
		gain.value = exposure_->gain.load();
		gain.unit = "dB";
		std::vector<CameraControl> controls{ exposure, gain };
		describeRelations(controls);
		return controls;
	}

	// The device has taken the value when the call returns: confirmed or not alike.
	std::optional<CaptureServiceError> write(const CameraControl &control, double value, bool) override
	{
		(control.name == "gain" ? exposure_->gain : exposure_->exposure).store(static_cast<std::int32_t>(value));
		// Any name but "gain" sets the exposure, so callers must pass a control that read()
		// listed. Fractions are cut: 250.9 is stored as 250.
		return std::nullopt;
	}

private:
	// Shared ownership keeps the settings alive for as long as this backend exists.
	const std::shared_ptr<VirtualExposure> exposure_;
};

} // namespace

std::unique_ptr<CameraControls::Backend> makeVirtualBackend(std::shared_ptr<VirtualExposure> exposure)
{
	return std::make_unique<VirtualControlBackend>(std::move(exposure));
}

} // namespace KXCameraKit::Controls
