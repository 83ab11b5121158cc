// The all-in-focus merge and depth map of a focus stack, against the simulated station's
// all-in-focus picture and height map; and the structural similarity it is judged by.
#include <KXProcessingKit/FocusStacker.h>
#include <KXProcessingKit/StructuralSimilarity.h>

#include <KXSimulators/StationCamera.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using namespace KXProcessingKit;
using KXSimulators::Specimen;
using KXSimulators::StationCamera;
using KXSimulators::StationOptics;
using KXSimulators::StationTruth;

// Checks focus merging by sweeping the focus of a simulated camera through a specimen's relief,
// feeding the frames to a FocusStacker in order, and comparing the result with pictures the camera
// computes directly. Both sweeps first let deepestTexturedView put a position into a StationTruth,
// then derive the focus range from the height map there. The merged picture is scored by
// structuralSimilarity and the depth map in units of planes. The remaining tests use small made-up
// buffers to pin down error texts and the behaviour of the similarity score itself.
constexpr int frameWidth = 640, frameHeight = 360;

// The view only points into the vector, which must outlive it. Rows are taken as tightly packed,
// so a frame 640 pixels wide has a stride of 2560 bytes.
ImageView bgraView(const std::vector<std::uint8_t> &pixels, int width = frameWidth, int height = frameHeight)
{
	return { pixels.data(), width, height, width * 4, ImageView::PixelFormat::bgra8 };
}

/// The luminance of a BGRA picture, as the library weighs it.
std::vector<double> luminance(const std::vector<std::uint8_t> &bgra)
{
	std::vector<double> values(bgra.size() / 4);
	// The weights of blue, green and red add up to 29 + 150 + 77 = 256, so a grey pixel of value g
	// comes out as g; alpha is left out.
	for (std::size_t i = 0; i < values.size(); ++i)
		values[i] = (29.0 * bgra[4 * i] + 150.0 * bgra[4 * i + 1] + 77.0 * bgra[4 * i + 2]) / 256;
	return values;
}

/// The standard deviation of the 7x7 square around every pixel (0 at the edges).
std::vector<double> localDeviation(const std::vector<double> &v, int width, int height)
{
	std::vector<double> out(v.size());
	// Staying three pixels off each border keeps the square inside the picture. The border keeps
	// its 0, so it cannot pass the noise threshold of the depth check.
	for (int y = 3; y + 3 < height; ++y)
		for (int x = 3; x + 3 < width; ++x) {
			double sum = 0, squares = 0;
			for (int dy = -3; dy <= 3; ++dy)
				for (int dx = -3; dx <= 3; ++dx) {
					const double value = v[static_cast<std::size_t>((y + dy) * width + x + dx)];
					sum += value;
					squares += value * value;
				}
			// The variance is the mean of the squares less the square of the mean. On a flat
			// square rounding can take that just below 0, and the clamp keeps the square root from
			// giving NaN.
			const double mean = sum / 49;
			out[static_cast<std::size_t>(y * width + x)] = std::sqrt(std::max(0.0, squares / 49 - mean * mean));
		}
	return out;
}

/// Of the textured views on a 1 mm grid at the highest zoom, the one whose surface's relief is
/// deepest, into `truth`; its relief in µm, 0 when none is textured.
double deepestTexturedView(const Specimen &specimen, const StationOptics &optics, StationTruth &truth)
{
	truth.zoomPosition = 0;
	const double field = optics.fieldOfViewWidth(0);
	double deepest = 0;
	// The candidates form a 30 x 30 grid from 10000 to 39000 µm in both directions; i = 31, for
	// example, is the view at (11000, 11000).
	for (int i = 0; i < 900; ++i) {
		const double x = 10000 + 1000 * (i % 30), y = 10000 + 1000 * (i / 30);
		bool textured = true;
		double low = 1e9, high = -1e9;
		// Nine by nine samples span the field from edge to edge, its height being 9/16 of its
		// width as in a 640 x 360 frame. The first blank sample ends both loops, and the
		// half-gathered low and high are then ignored.
		for (int s = 0; s <= 8 && textured; ++s)
			for (int t = 0; t <= 8 && textured; ++t) {
				const double px = x + field * (s / 8.0 - 0.5), py = y + field * 9 / 16 * (t / 8.0 - 0.5);
				textured = !specimen.isBlankAt(px, py);
				low = std::min(low, specimen.heightAt(px, py));
				high = std::max(high, specimen.heightAt(px, py));
			}
		// The strict comparison keeps the first of equally deep views and passes over a textured
		// but flat one, so x and y are set only when the returned relief is above 0.
		if (textured && high - low > deepest) {
			deepest = high - low;
			truth.x = x;
			truth.y = y;
		}
	}
	return deepest;
}

TEST(FocusStacker, MergesTheStationsStackIntoItsAllInFocusPictureAndDepthMap)
{
	const Specimen specimen(1);
	// The x10 lens of the RZ31: a 1 mm field, 10 µm depth of field.
	const StationOptics optics(KXSimulators::MicroscopeSimulator::Model::RZ31, 1, frameWidth);
	const StationCamera camera(specimen, optics, frameWidth, frameHeight);
	// The highest zoom, and of the textured views on a 1 mm grid the one whose surface's relief
	// is deepest, so that no plane is sharp all over.
	StationTruth truth;
	const double deepest = deepestTexturedView(specimen, optics, truth);
	ASSERT_GT(deepest, 0) << "no textured view";
	// The height map depends on the position just found, so it has to follow the search.
	const auto heights = camera.heightMap(truth);
	const auto [lowest, highest] = std::minmax_element(heights.begin(), heights.end());
	// Planes half a depth of field apart overlap in sharpness: 10 µm gives a step of 5 µm.
	const double step = optics.depthOfField(0) / 2;
	// The stack starts two steps below the lowest point and ends at least two above the highest,
	// so the extremes of the surface have blurred planes on both sides.
	const double first = *lowest - 2 * step;
	// With a relief of 23 µm and a step of 5 µm the span is 10 + 23 + 10 = 43 µm; 43 / 5 rounds up
	// to 9 intervals, which takes 10 planes.
	const int planes = static_cast<int>(std::ceil((*highest + 2 * step - first) / step)) + 1;
	ASSERT_GE(planes, 6) << "a relief of several steps";

	FocusStacker stacker;
	for (int k = 0; k < planes; ++k) {
		truth.focus = first + k * step;
		const auto frame = camera.render(truth, static_cast<std::uint64_t>(k + 1));
		ASSERT_TRUE(stacker.add(bgraView(frame.pixels)));
	}
	const auto merged = stacker.merged();
	ASSERT_TRUE(merged) << merged.error();
	const auto reference = camera.allInFocus(truth);
	const auto similarity = structuralSimilarity(merged->view(), bgraView(reference));
	ASSERT_TRUE(similarity) << similarity.error();

	// The best single plane, for comparison: the merge must beat it.
	double bestPlane = 0;
	// Focus and frame number are the same as when the stack was built, so each plane is scored as
	// the stacker was given it.
	for (int k = 0; k < planes; ++k) {
		truth.focus = first + k * step;
		const auto frame = camera.render(truth, static_cast<std::uint64_t>(k + 1));
		bestPlane = std::max(bestPlane, *structuralSimilarity(bgraView(frame.pixels), bgraView(reference)));
	}
	std::printf("%d planes %.1f µm apart over a relief of %.1f µm: SSIM %.4f against the all-in-focus picture, the best plane's %.4f\n", planes,
		    step, *highest - *lowest, *similarity, bestPlane);
	EXPECT_GE(*similarity, 0.95);
	EXPECT_GT(*similarity, bestPlane);

	// Depth within one step on the textured pixels: local deviation above the noise.
	const auto deviation = localDeviation(luminance(reference), frameWidth, frameHeight);
	// Photon noise is the square root of the collected electrons, here scaled to 8-bit levels. If
	// the product under the root were 6400 and the full well 10000, it would be 80 x 255 / 10000,
	// about 2 levels.
	const double noise = std::sqrt(StationCamera::illumination * StationCamera::fullWell) * 255 / StationCamera::fullWell;
	std::vector<double> errors;
	// Depth is counted in planes from the first one, with fractions: a surface 12 µm above the
	// first plane at a step of 5 µm should read 2.4. Depth, heights and deviation share one
	// row-by-row index.
	for (std::size_t i = 0; i < heights.size(); ++i)
		if (deviation[i] > 3 * noise)
			errors.push_back(std::abs(merged->depth[i] - (heights[i] - first) / step));
	const auto textured = static_cast<std::ptrdiff_t>(errors.size());
	const double share = double(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 1; })) / double(textured);
	// Only the middle element has to be in its sorted place, so a full sort is not needed. This
	// reorders errors, which no longer match pixels afterwards.
	std::nth_element(errors.begin(), errors.begin() + textured / 2, errors.end());
	const double median = errors[static_cast<std::size_t>(textured / 2)];
	std::printf("depth within one step on %.1f %% of %td textured pixels, median error %.2f steps\n", 100 * share,
		    textured, median);
	// At least a quarter of the frame, 57600 pixels, must have been judged, or the share below
	// would say little.
	EXPECT_GT(textured, frameWidth * frameHeight / 4);
	EXPECT_GE(share, 0.95);
	// Depths rounded to whole planes would be off by up to 0.5, with a median near 0.25 for evenly
	// spread heights, so 0.2 calls for fractions of a plane.
	EXPECT_LE(median, 0.2) << "the sub-step refinement";
}

// Two stackers receive identical frames and differ only in the permitted shift, so the gap between
// their scores is due to registration.
TEST(FocusStacker, RegistersSlicesThatDriftSideways)
{
	// The same stack as above, the stage drifting by a few pixels a plane, unevenly.
	const Specimen specimen(1);
	const StationOptics optics(KXSimulators::MicroscopeSimulator::Model::RZ31, 1, frameWidth);
	const StationCamera camera(specimen, optics, frameWidth, frameHeight);
	StationTruth truth;
	ASSERT_GT(deepestTexturedView(specimen, optics, truth), 0);
	const auto heights = camera.heightMap(truth);
	const auto [lowest, highest] = std::minmax_element(heights.begin(), heights.end());
	const double step = optics.depthOfField(0) / 2, pixel = optics.pixelSize(0);
	const double first = *lowest - 2 * step;
	const int planes = static_cast<int>(std::ceil((*highest + 2 * step - first) / step)) + 1;
	const auto reference = camera.allInFocus(truth);
	// Plane k moves by entry k % 6, so entry 0 is first used at plane 6. Six moves add up to 3
	// pixels in x and 0 in y, which keeps the drift within the 24-pixel margin for dozens of
	// planes.
	const double driftX[] = { 3, -2, 4, 1, 0, -3 }, driftY[] = { -2, 3, 1, -4, 2, 0 };

	FocusStacker registering, unregistered({ .maximumShift = 0 });
	StationTruth at = truth;
	double trueX = 0, trueY = 0;
	std::vector<std::pair<double, double>> drift;
	for (int k = 0; k < planes; ++k) {
		if (k) {
			trueX += driftX[k % 6];
			trueY += driftY[k % 6];
		}
		drift.emplace_back(trueX, trueY);
		// Each position is worked out from the undrifted view, which is also the view of the
		// reference picture; pixel turns the drift into µm.
		at.x = truth.x + trueX * pixel;
		at.y = truth.y + trueY * pixel;
		at.focus = first + k * step;
		const auto frame = camera.render(at, static_cast<std::uint64_t>(k + 1));
		ASSERT_TRUE(registering.add(bgraView(frame.pixels)));
		ASSERT_TRUE(unregistered.add(bgraView(frame.pixels)));
	}
	const auto merged = registering.merged(), blurred = unregistered.merged();
	ASSERT_TRUE(merged && blurred);
	ASSERT_EQ(merged->shifts.size(), static_cast<std::size_t>(planes));
	// Shifts are expected relative to plane 0, which did not drift. Plane 2, for example, should
	// be at (-2 + 4, 3 + 1) = (2, 4).
	for (int k = 0; k < planes; ++k) {
		EXPECT_NEAR(merged->shifts[static_cast<std::size_t>(k)].x, drift[static_cast<std::size_t>(k)].first, 1) << "plane " << k;
		EXPECT_NEAR(merged->shifts[static_cast<std::size_t>(k)].y, drift[static_cast<std::size_t>(k)].second, 1) << "plane " << k;
	}
	// Compared inside the margin that the drift uncovers.
	const int margin = 24;
	// The cut-out is 592 x 312 pixels but keeps the stride of the whole frame, since its rows
	// still lie 640 pixels apart in the buffer.
	auto inner = [&](const std::vector<std::uint8_t> &pixels) {
		return ImageView{ pixels.data() + (margin * frameWidth + margin) * 4, frameWidth - 2 * margin, frameHeight - 2 * margin,
				  frameWidth * 4, ImageView::PixelFormat::bgra8 };
	};
	const double similarity = *structuralSimilarity(inner(merged->pixels), inner(reference));
	const double withoutRegistration = *structuralSimilarity(inner(blurred->pixels), inner(reference));
	std::printf("a stack drifting %.0f, %.0f pixels: SSIM %.4f registered, %.4f not\n", trueX, trueY, similarity, withoutRegistration);
	EXPECT_GE(similarity, 0.95);
	EXPECT_LT(withoutRegistration, similarity - 0.05);
	// A bad option is reported by the first add, as the constructor has no way to return an error.
	EXPECT_EQ(FocusStacker({ .maximumShift = -1 }).add(bgraView(reference)).error(), "maximum shift -1 is negative");
}

// One stacker goes through the whole test, so the order counts: the refused planes come between
// two good ones, and the final merge shows that they left no trace.
TEST(FocusStacker, WhatCannotBeMergedIsAnErrorAndTheStackIsKept)
{
	const std::vector<std::uint8_t> grey(40 * 30, 100), bgra(40 * 30 * 4, 100), other(41 * 30, 100);
	FocusStacker stacker;
	EXPECT_NE(stacker.merged().error().find("0 planes"), std::string::npos);
	ASSERT_TRUE(stacker.add({ grey.data(), 40, 30, 40, ImageView::PixelFormat::grey8 }));
	EXPECT_NE(stacker.merged().error().find("1 plane cannot"), std::string::npos) << stacker.merged().error();
	struct Case {
		const char *what;
		ImageView plane;
		const char *error;
	};
	// Each plane breaks one rule against the 40 x 30 grey plane already held. The BGRA one, for
	// instance, has the right size and a fitting stride of 160 bytes.
	for (const Case &c : { Case{ "another size", { other.data(), 41, 30, 41, ImageView::PixelFormat::grey8 }, "41x30" },
			       Case{ "another format", { bgra.data(), 40, 30, 160, ImageView::PixelFormat::bgra8 }, "another format" },
			       Case{ "no pixels", { nullptr, 40, 30, 40, ImageView::PixelFormat::grey8 }, "no pixels" } }) {
		const auto added = stacker.add(c.plane);
		ASSERT_FALSE(added) << c.what;
		EXPECT_NE(added.error().find(c.error), std::string::npos) << c.what << ": " << added.error();
	}
	EXPECT_EQ(stacker.planes(), 1) << "refused planes are not counted";
	ASSERT_TRUE(stacker.add({ grey.data(), 40, 30, 40, ImageView::PixelFormat::grey8 }));
	const auto merged = stacker.merged();
	ASSERT_TRUE(merged) << merged.error();
	// Both planes hold 100 throughout, so whichever is chosen the result is the same. Equality
	// also requires one byte a pixel and no padding, 1200 bytes in all.
	EXPECT_EQ(merged->pixels, grey) << "a flat stack merges to itself";
	EXPECT_EQ(FocusStacker({ .window = 0 }).add({ grey.data(), 40, 30, 40, ImageView::PixelFormat::grey8 }).error(),
		  "window 0 is less than 1");
}

TEST(StructuralSimilarity, OneForTheSamePictureLessForNoiseAndBlur)
{
	constexpr int w = 64, h = 48;
	std::mt19937 random(3);
	std::vector<std::uint8_t> picture(w * h), noisy(w * h), blurred(w * h);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			picture[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(128 + 60 * std::sin(x * 0.9) * std::cos(y * 0.7));
	std::normal_distribution<double> noise(0, 20);
	// The picture lies between 68 and 188, so strong noise can leave the range of a byte;
	// converting such a double without the clamp would be undefined.
	for (std::size_t i = 0; i < picture.size(); ++i)
		noisy[i] = static_cast<std::uint8_t>(std::clamp(picture[i] + noise(random), 0.0, 255.0));
	// The blur averages five pixels along the row only. Beyond the ends the edge pixel is
	// repeated, so at x = 0 it counts three times.
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x) {
			int sum = 0;
			for (int dx = -2; dx <= 2; ++dx)
				sum += picture[static_cast<std::size_t>(y * w + std::clamp(x + dx, 0, w - 1))];
			blurred[static_cast<std::size_t>(y * w + x)] = static_cast<std::uint8_t>(sum / 5);
		}
	const auto view = [&](const std::vector<std::uint8_t> &p) { return ImageView{ p.data(), w, h, w, ImageView::PixelFormat::grey8 }; };
	EXPECT_NEAR(*structuralSimilarity(view(picture), view(picture)), 1, 1e-6);
	const double ofNoise = *structuralSimilarity(view(picture), view(noisy)), ofBlur = *structuralSimilarity(view(picture), view(blurred));
	EXPECT_LT(ofNoise, 0.95);
	EXPECT_GT(ofNoise, 0.5);
	EXPECT_LT(ofBlur, 0.95);
	EXPECT_NEAR(*structuralSimilarity(view(picture), view(noisy)), *structuralSimilarity(view(noisy), view(picture)), 1e-9)
		<< "symmetric";

	// Grey against the same luminance in BGRA.
	std::vector<std::uint8_t> bgra;
	// Equal channels give back g under weights that add up to 256, so both formats should compare
	// as the same picture.
	for (std::uint8_t g : picture)
		bgra.insert(bgra.end(), { g, g, g, 255 });
	EXPECT_NEAR(*structuralSimilarity(view(picture), bgraView(bgra, w, h)), 1, 1e-6);

	// The stride stays 64 while the width is 63, so the view itself is valid and only the sizes
	// disagree.
	EXPECT_NE(structuralSimilarity(view(picture), ImageView{ picture.data(), w - 1, h, w, ImageView::PixelFormat::grey8 })
			  .error()
			  .find("sizes differ"),
		  std::string::npos);
	// The sizes agree here, so the refusal concerns pictures of only 10 x 10 pixels.
	EXPECT_FALSE(structuralSimilarity(ImageView{ picture.data(), 10, 10, w, ImageView::PixelFormat::grey8 },
					  ImageView{ picture.data(), 10, 10, w, ImageView::PixelFormat::grey8 }));
}

} // namespace
