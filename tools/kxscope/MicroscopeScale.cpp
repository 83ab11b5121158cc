/*
 * Works out a frame's scale from the microscope's optics. A reading is taken once the zoom rests,
 * and its field of view, corrected by the user's factor for that lens, gives the scale for a frame
 * width. A missing scale is passed along as an empty optional and ends as null or "no scale".
 */
#include "MicroscopeScale.h"

#include "Failure.h"

#include <KXBase/RunLoop.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kxscope {

using KXDeviceKit::RZDevice;
using KXMediaKit::ImageScale;

FieldOfViewFactors FieldOfViewFactors::parse(const std::vector<std::string> &words)
{
	FieldOfViewFactors parsed;
	for (const std::string &word : words) {
		// Without an equals sign the name is the whole word and the number text is empty, so the
		// pointers below stay within the word until the check refuses it.
		const std::size_t equals = word.find('=');
		const std::string_view name = std::string_view(word).substr(0, equals);
		const auto lens = std::ranges::find(RZDevice::allLensTypes, name, [](RZDevice::LensType type) { return RZDevice::name(type); });
		double factor = 0;
		const char *text = word.data() + (equals == std::string::npos ? word.size() : equals + 1);
		const auto [end, error] = std::from_chars(text, word.data() + word.size(), factor);
		// Comparing end with the end of the word refuses trailing characters, as in "x10=1.04x".
		// from_chars accepts "inf" and "nan", hence the isfinite test.
		if (equals == std::string::npos || lens == RZDevice::allLensTypes.end() || error != std::errc() ||
		    end != word.data() + word.size() || !std::isfinite(factor) || factor <= 0)
			throw usageError("--fov-factor " + word + ": give LENS=FACTOR, a lens of x4, x10, fl or flc and a positive factor");
		// A lens given twice keeps its last factor.
		parsed.factors[*lens] = factor;
	}
	return parsed;
}

double FieldOfViewFactors::factor(RZDevice::LensType lensType) const
{
	const auto it = factors.find(lensType);
	return it == factors.end() ? 1.0 : it->second;
}

/// Main thread.
std::optional<MicroscopeReading> settledReading(RZDevice &microscope, double timeLimit)
{
	// The limit is the device's own; the loop only runs until its answer comes.
	std::optional<std::optional<RZDevice::Fov>> answer;
	microscope.whenZoomSettled(timeLimit, [&answer](std::optional<RZDevice::Fov> row) { answer = row; });
	KXBase::RunLoop::runUntil([&answer] { return answer.has_value(); }, timeLimit + 1);
	// The outer optional is empty when no answer came, the inner one when the answer held no row.
	if (!answer || !*answer)
		return std::nullopt;
	const auto position = microscope.attributeValue(RZDevice::Attribute::position);
	const auto lens = microscope.attributeValue(RZDevice::Attribute::lensType);
	// get_if gives null when the attribute holds another type; a reading lacking its position or
	// lens is dropped whole.
	const auto *positionNumber = position ? std::get_if<std::int64_t>(&*position) : nullptr;
	const auto *lensType = lens ? std::get_if<RZDevice::LensType>(&*lens) : nullptr;
	if (!positionNumber || !lensType)
		return std::nullopt;
	return MicroscopeReading{ **answer, *positionNumber, *lensType, microscope.name() };
}

/// Any thread.
std::optional<ImageScale> frameScale(const MicroscopeReading &reading, int frameWidth, const FieldOfViewFactors &factors)
{
	// A row value of 2.0 with a factor of 1.04 is passed on as 2.08.
	auto scale = ImageScale::fromFieldOfView(reading.row.value * factors.factor(reading.lensType), frameWidth);
	if (!scale)
		return std::nullopt;
	scale->zoomPosition = reading.position;
	scale->workingDistanceMillimetres = reading.row.workingDistance;
	scale->label = reading.deviceName + " " + std::string(RZDevice::name(reading.lensType)) + " lens";
	return scale;
}

/// Any thread.
Json pixelSizeJson(const std::optional<ImageScale> &scale)
{
	return scale ? Json(scale->pixelWidthMicrometres) : Json(nullptr);
}

/// Any thread.
std::string pixelSizeText(const std::optional<ImageScale> &scale)
{
	if (!scale)
		return "no scale";
	char text[64];
	// Four significant digits: 0.123456 is shown as 0.1235.
	std::snprintf(text, sizeof(text), "%.4g µm per pixel", scale->pixelWidthMicrometres);
	return text;
}

} // namespace kxscope
