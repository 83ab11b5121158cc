#pragma once

#include <KXMediaKit/Export.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace KXMediaKit {

/// A picture's physical scale: how large one pixel is on the specimen, across and down, in
/// micrometres, with what is known of how it was taken. A value type; any thread.
///
/// The library never asks a microscope for it: the application that joins a microscope and a
/// camera works it out (fromFieldOfView()) and hands it over with the Image.
struct KXMEDIAKIT_EXPORT ImageScale {
	double pixelWidthMicrometres = 0;
	double pixelHeightMicrometres = 0;
	/// The microscope's zoom position the scale belongs to.
	std::optional<std::int64_t> zoomPosition;
	std::optional<double> workingDistanceMillimetres;
	/// Free text: the lens, the calibration, … Kept as it is, on one line.
	std::string label;

	/// Square pixels of the given size; nothing unless it lies within the pixel sizes of
	/// ImageLimits (1 nm to 10 cm).
	static std::optional<ImageScale> square(double pixelSizeMicrometres);
	/// Square pixels of a frame frameWidth pixels wide showing fieldWidthMillimetres across.
	/// Nothing unless both are positive and the pixel size lies within ImageLimits.
	static std::optional<ImageScale> fromFieldOfView(double fieldWidthMillimetres, int frameWidth);

	/// Whether both sizes lie within ImageLimits' pixel sizes (1 nm to 10 cm).
	bool isValid() const;
	/// Why the scale is not valid ("pixel width 1e-300 µm is outside 0.001 to 100000 µm");
	/// nothing when it is.
	std::optional<std::string> invalidity() const;
	/// Pixels per centimetre across and down, as image files count resolution.
	double pixelsPerCentimetreAcross() const { return 1e4 / pixelWidthMicrometres; }
	double pixelsPerCentimetreDown() const { return 1e4 / pixelHeightMicrometres; }

	/// The whole value on one line of text, as files keep it beside their resolution:
	/// "kx-scale/1 pixel-width-um=2.5 pixel-height-um=2.5 zoom-position=1200
	/// working-distance-mm=35 label=x4%20lens" (the label percent-encoded, optional fields left
	/// out when unknown).
	std::string record() const;
	/// The value of a record() line; nothing when the text is no valid record. Unknown fields
	/// are skipped, so a later version's records still give their pixel size.
	static std::optional<ImageScale> fromRecord(std::string_view text);

	bool operator==(const ImageScale &) const = default;
};

} // namespace KXMediaKit
