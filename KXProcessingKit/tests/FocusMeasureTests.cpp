// Focus measures against the simulated station's ground truth: frames of its camera rendered
// in-process at known distances from the specimen's surface.
#include <KXProcessingKit/FocusMeasure.h>

#include <KXSimulators/StationCamera.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace KXProcessingKit;
using KXSimulators::Specimen;
using KXSimulators::StationCamera;
using KXSimulators::StationOptics;
using KXSimulators::StationTruth;

constexpr int frameWidth = 640, frameHeight = 360;
// A metric added to the enum has to be added here too, or the tests below will not cover it.
constexpr SharpnessMetric allMetrics[] = { SharpnessMetric::normalisedVariance, SharpnessMetric::laplacianVariance,
					   SharpnessMetric::tenengrad, SharpnessMetric::brenner };

const char *name(SharpnessMetric metric)
{
	switch (metric) {
	case SharpnessMetric::normalisedVariance:
		return "normalised variance";
	case SharpnessMetric::laplacianVariance:
		return "variance of the Laplacian";
	case SharpnessMetric::tenengrad:
		return "Tenengrad";
	case SharpnessMetric::brenner:
		return "Brenner";
	}
	return "?";
}

// For packed BGRA rows, 4 bytes a pixel with no padding between rows.
ImageView viewOf(const std::vector<std::uint8_t> &bgra, int width, int height)
{
	return { bgra.data(), width, height, width * 4, ImageView::PixelFormat::bgra8 };
}

/// The station's camera on its own, placed by hand through the truth it renders.
class FocusMeasureTest : public testing::Test
{
protected:
	// Members are built in the order declared, and the camera takes the specimen and the optics,
	// so it has to stay last.
	Specimen specimen{ 1 };
	StationOptics optics{ KXSimulators::MicroscopeSimulator::Model::RZ47, 0, frameWidth };
	StationCamera camera{ specimen, optics, frameWidth, frameHeight };

	/// Whether the view around (x, y) at a zoom is all textured or all blank, on a grid of samples.
	bool viewIs(double x, double y, int zoom, bool blank) const
	{
		// The field's height follows from the frame's shape: 360 / 640 of its width.
		const double width = optics.fieldOfViewWidth(zoom), height = width * frameHeight / frameWidth;
		// Samples 81 points from edge to edge, with (x, y) in the middle. One point of the other
		// kind is enough to reject, so a mixed view counts neither as blank nor as textured.
		for (int i = 0; i <= 8; ++i)
			for (int j = 0; j <= 8; ++j)
				if (specimen.isBlankAt(x + width * (i / 8.0 - 0.5), y + height * (j / 8.0 - 0.5)) != blank)
					return false;
		return true;
	}

	/// The first such view on a spiral of 1 mm steps.
	StationTruth findView(int zoom, bool blank) const
	{
		// Ring 0 is the centre alone; ring n has a radius of n mm and 8n steps round it, so points
		// stay about 0.8 mm apart however far out the search goes.
		for (int ring = 0; ring < 200; ++ring)
			for (int k = 0; k < 8 * ring + 1; ++k) {
				const double angle = ring ? 2 * 3.14159265 * k / (8 * ring) : 0;
				const double x = 25000 + 1000 * ring * std::cos(angle), y = 25000 + 1000 * ring * std::sin(angle);
				if (viewIs(x, y, zoom, blank)) {
					StationTruth truth;
					truth.x = x;
					truth.y = y;
					truth.zoomPosition = zoom;
					return truth;
				}
			}
		// This function returns a value, so a fatal ASSERT cannot be used. The failure is recorded
		// and the test goes on with a default position.
		ADD_FAILURE() << "no such view";
		return {};
	}

	/// The median height of the view: where most of it is in focus.
	double surface(const StationTruth &truth) const
	{
		// A copy of its own, since nth_element reorders it. The median is not pulled away by a few
		// high or low spots as a mean would be.
		auto heights = camera.heightMap(truth);
		std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
		return heights[heights.size() / 2];
	}
};

// Steps the focus through the surface and checks the shape of each metric's curve: the peak's
// place, a steady fall on both sides and enough height. An autofocus search that climbs towards
// higher values relies on such a shape.
TEST_F(FocusMeasureTest, EveryMetricPeaksAtTrueFocusAndFallsOffMonotonically)
{
	// From the highest zoom (35 µm depth of field, where the surface's relief is deeper than
	// that across the view) to a wide field.
	for (const int zoom : { 0, 1080, 1600 }) {
		StationTruth truth = findView(zoom, false);
		const double inFocus = surface(truth), depth = optics.depthOfField(zoom);
		// Half a depth of field apart, out to 4 either side.
		std::vector<double> offsets;
		std::vector<Sharpness> measured;
		const FocusMeasure measure;
		// Counts up so that each frame is rendered under a number of its own.
		std::uint64_t sequence = 1;
		// 17 frames from 4 depths of field below to 4 above; step 0 is the ninth, at index 8.
		for (int step = -8; step <= 8; ++step) {
			truth.focus = inFocus + step * 0.5 * depth;
			const auto frame = camera.render(truth, sequence++);
			const auto sharpness = measure.sharpness(viewOf(frame.pixels, frameWidth, frameHeight));
			ASSERT_TRUE(sharpness) << sharpness.error();
			offsets.push_back(step * 0.5);
			measured.push_back(*sharpness);
		}
		for (const SharpnessMetric metric : allMetrics) {
			std::vector<double> values;
			for (const Sharpness &s : measured)
				values.push_back(s.value(metric));
			const auto peak = static_cast<std::size_t>(std::max_element(values.begin(), values.end()) - values.begin());
			// One step either way is allowed, because the surface has relief and the median height
			// is just one measure of where it is in focus.
			EXPECT_LE(std::abs(offsets[peak]), 0.5)
				<< name(metric) << " at zoom " << zoom << ": peaks " << offsets[peak] << " depths of field off";
			// Starts from the measured peak, not from offset 0, so a peak one step off is not also
			// reported as a fall in the wrong order.
			for (std::size_t i = peak; i + 1 < values.size(); ++i)
				EXPECT_LT(values[i + 1], values[i]) << name(metric) << " at zoom " << zoom << ", " << offsets[i + 1]
								    << " depths of field above";
			// Counts down to 1 and compares with i - 1; the index is unsigned, so going on to 0
			// would wrap round.
			for (std::size_t i = peak; i > 0; --i)
				EXPECT_LT(values[i - 1], values[i]) << name(metric) << " at zoom " << zoom << ", " << offsets[i - 1]
								    << " depths of field below";
			// A nearly flat curve could fall steadily as well, so both ends have to be at least a
			// fifth below the peak.
			EXPECT_LT(values.front(), 0.8 * values[peak]) << name(metric) << " at zoom " << zoom << ": a clear peak";
			EXPECT_LT(values.back(), 0.8 * values[peak]) << name(metric) << " at zoom " << zoom << ": a clear peak";
		}
	}
}

TEST_F(FocusMeasureTest, ABlankPatchHasNoFocusAndATexturedOneHas)
{
	const FocusMeasure measure;
	const int zoom = 1080;
	const double depth = optics.depthOfField(zoom);
	// Without noise the blank view must fail for lack of contrast; with it, noise must not be
	// taken for detail.
	for (const bool noise : { true, false }) {
		camera.setSettings({ StationCamera::referenceExposure, 1, noise });
		StationTruth blank = findView(zoom, true);
		// Puts the blank patch in focus, so that its missing detail cannot be blamed on blur.
		blank.focus = specimen.heightAt(blank.x, blank.y);
		const auto blankFrame = camera.render(blank, 1);
		const auto none = measure.content(viewOf(blankFrame.pixels, frameWidth, frameHeight));
		ASSERT_TRUE(none) << none.error();
		EXPECT_FALSE(none->hasDetail) << "noise " << noise << ": contrast " << none->contrast << ", noise " << none->noise;
		// The refusal has to name its cause, while a textured view below must leave the reason
		// empty.
		EXPECT_NE(none->reason.find("local contrast"), std::string::npos) << none->reason;

		StationTruth textured = findView(zoom, false);
		const double inFocus = surface(textured);
		// Within a few depths of field of the surface a textured view has something to focus on.
		for (const double offset : { 0.0, 2.0, -3.0 }) {
			textured.focus = inFocus + offset * depth;
			const auto frame = camera.render(textured, 2);
			const auto content = measure.content(viewOf(frame.pixels, frameWidth, frameHeight));
			ASSERT_TRUE(content) << content.error();
			EXPECT_TRUE(content->hasDetail) << "noise " << noise << ", " << offset << " depths of field off: " << content->reason;
			EXPECT_TRUE(content->reason.empty());
		}
	}
}

TEST_F(FocusMeasureTest, BlankAtHighGainIsStillNoFocus)
{
	// A tenth of the light at ten times the gain: as bright, √10 times as noisy.
	camera.setSettings({ StationCamera::referenceExposure / 10, 10, true });
	StationTruth blank = findView(1080, true);
	const auto frame = camera.render(blank, 3);
	// 640 is the frame's own width; 160 and 40 are a quarter and a sixteenth of it. Noise looks
	// different at each scale, and the verdict must not depend on which one is chosen.
	for (const int measuringWidth : { 640, 160, 40 }) {
		FocusMeasure::Options options;
		options.measuringWidth = measuringWidth;
		const auto content = FocusMeasure(options).content(viewOf(frame.pixels, frameWidth, frameHeight));
		ASSERT_TRUE(content) << content.error();
		EXPECT_FALSE(content->hasDetail) << "measured " << measuringWidth << " wide: contrast " << content->contrast
						 << ", noise " << content->noise;
	}
}

// Measures the same pixels in three ways: as a region of a padded picture, as a separate crop and
// as BGRA. The results must agree.
TEST(FocusMeasure, ARegionAndPaddedRowsMeasureOnlyTheirOwnPixels)
{
	// A grey picture with 13 bytes of padding after every row, filled with what would change
	// every metric if it were read.
	constexpr int width = 200, height = 120, stride = width + 13;
	std::mt19937 random(5);
	std::vector<std::uint8_t> padded(static_cast<std::size_t>(stride) * height);
	for (auto &byte : padded)
		byte = static_cast<std::uint8_t>(random() & 0xFF);
	// The padding alternates between 0 and 255, the strongest contrast there is, so reading even a
	// little of it would shift the results.
	for (int y = 0; y < height; ++y)
		for (int x = width; x < stride; ++x)
			padded[static_cast<std::size_t>(y * stride + x)] = (x + y) % 2 ? 255 : 0;

	const ImageView::Region region{ 30, 20, 100, 60 };
	std::vector<std::uint8_t> cropped;
	// Copies the region row by row, stepping by the stride and not the width: the first byte is 20
	// * 213 + 30 = 4290. The result has no padding.
	for (int y = region.y; y < region.y + region.height; ++y)
		cropped.insert(cropped.end(), padded.begin() + y * stride + region.x,
			       padded.begin() + y * stride + region.x + region.width);

	FocusMeasure::Options options;
	options.region = region;
	options.measuringWidth = 50;
	// The region and the crop are both 100 wide, so a measuring width of 50 asks for the same
	// reduction of each.
	const auto ofRegion = FocusMeasure(options).sharpness({ padded.data(), width, height, stride, ImageView::PixelFormat::grey8 });
	// The crop is already the region; leaving the region set would ask for columns 30 to 129 of a
	// picture 100 wide.
	options.region.reset();
	const auto ofCrop = FocusMeasure(options).sharpness(
		{ cropped.data(), region.width, region.height, region.width, ImageView::PixelFormat::grey8 });
	ASSERT_TRUE(ofRegion) << ofRegion.error();
	ASSERT_TRUE(ofCrop) << ofCrop.error();
	for (const SharpnessMetric metric : allMetrics) {
		// Equal pixels should go through equal arithmetic, hence no wide tolerance. The check
		// against 0 rules out an agreement between empty results.
		EXPECT_DOUBLE_EQ(ofRegion->value(metric), ofCrop->value(metric)) << name(metric);
		EXPECT_GT(ofRegion->value(metric), 0) << name(metric);
	}

	// The same luminance as grey or as BGRA measures the same.
	std::vector<std::uint8_t> bgra;
	for (std::uint8_t grey : cropped)
		bgra.insert(bgra.end(), { grey, grey, grey, 255 });
	const auto ofBgra = FocusMeasure(options).sharpness(viewOf(bgra, region.width, region.height));
	ASSERT_TRUE(ofBgra) << ofBgra.error();
	for (const SharpnessMetric metric : allMetrics)
		EXPECT_DOUBLE_EQ(ofBgra->value(metric), ofCrop->value(metric)) << name(metric);
}

TEST(FocusMeasure, WhatCannotBeMeasuredIsAnErrorThatSaysWhy)
{
	// One buffer of flat grey serves all the cases; it is large enough for the picture that counts
	// as good.
	const std::vector<std::uint8_t> pixels(64 * 48 * 4, 128);
	const ImageView good{ pixels.data(), 64, 48, 64 * 4, ImageView::PixelFormat::bgra8 };
	struct Case {
		const char *what;
		ImageView image;
		std::optional<ImageView::Region> region;
		int measuringWidth;
		const char *error;
	};
	// Each case breaks one condition and leaves the others valid, so the message shows which check
	// refused it. In the right edge case 60 + 8 = 68 exceeds 64; in the int range case the sum
	// 2147483700 would overflow, so a plain addition could miss it.
	const Case cases[] = {
		{ "no pixels", { nullptr, 64, 48, 256, ImageView::PixelFormat::bgra8 }, {}, 480, "no pixels" },
		{ "empty", { pixels.data(), 0, 48, 256, ImageView::PixelFormat::bgra8 }, {}, 480, "is empty" },
		{ "negative height", { pixels.data(), 64, -1, 256, ImageView::PixelFormat::bgra8 }, {}, 480, "is empty" },
		{ "rows too short for BGRA", { pixels.data(), 64, 48, 64, ImageView::PixelFormat::bgra8 }, {}, 480, "bytes per row" },
		{ "region beyond the right edge", good, ImageView::Region{ 60, 0, 8, 8 }, 480, "not inside" },
		{ "region past the int range", good, ImageView::Region{ 2147483600, 0, 100, 8 }, 480, "not inside" },
		{ "region before the top", good, ImageView::Region{ 0, -1, 8, 8 }, 480, "not inside" },
		{ "empty region", good, ImageView::Region{ 0, 0, 0, 8 }, 480, "is empty" },
		{ "region of two rows", good, ImageView::Region{ 0, 0, 64, 2 }, 480, "smaller than 3x3" },
		{ "measuring width 2", good, {}, 2, "measuring width 2" },
	};
	for (const Case &c : cases) {
		FocusMeasure::Options options;
		options.region = c.region;
		options.measuringWidth = c.measuringWidth;
		const FocusMeasure measure(options);
		const auto sharpness = measure.sharpness(c.image, SharpnessMetric::brenner);
		ASSERT_FALSE(sharpness) << c.what;
		EXPECT_NE(sharpness.error().find(c.error), std::string::npos) << c.what << ": " << sharpness.error();
		// content() has to refuse the same input, not report it as a picture without detail.
		EXPECT_FALSE(measure.content(c.image)) << c.what;
	}
	// The smallest that can be: 3x3 pixels, flat, so every metric is 0 and there is no detail.
	FocusMeasure::Options options;
	options.region = ImageView::Region{ 10, 10, 3, 3 };
	const auto flat = FocusMeasure(options).sharpness(good);
	ASSERT_TRUE(flat) << flat.error();
	for (const SharpnessMetric metric : allMetrics)
		EXPECT_EQ(flat->value(metric), 0) << name(metric);
	// Flat is a valid answer and not an error: the measurement succeeds and says there is no
	// detail.
	EXPECT_FALSE(FocusMeasure(options).content(good)->hasDetail);
}

} // namespace
