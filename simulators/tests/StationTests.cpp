// The simulated station: its specimen, optics, camera, stage errors and camera feed.
#include <KXSimulators/Station.h>

#include <KXDeviceKit/RZDevice.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace KXSimulators;
using namespace std::chrono_literals;
using Drive = StageSimulator::Drive;

// Registers that hold the current positions in steps; writing them moves nothing gradually, which
// is what place() below relies on.
constexpr std::uint16_t xNowStep = 0x2A0, yNowStep = 0x300, lensNowStep = 0x120;

/// The green channel (the stain's strongest contrast) of a BGRA picture.
std::vector<double> green(const std::vector<std::uint8_t> &bgra)
{
	std::vector<double> values(bgra.size() / 4);
	for (std::size_t i = 0; i < values.size(); ++i)
		values[i] = bgra[i * 4 + 1];
	return values;
}

double mean(const std::vector<double> &v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

// Divides by the count, not the count less one. For equal byte values the result is exactly 0,
// which the test of a noiseless blank area needs.
double standardDeviation(const std::vector<double> &v)
{
	const double m = mean(v);
	double sum = 0;
	for (double x : v)
		sum += (x - m) * (x - m);
	return std::sqrt(sum / static_cast<double>(v.size()));
}

/// Variance of the Laplacian: the usual measure of sharpness.
double sharpness(const std::vector<double> &v, int width, int height)
{
	// The outermost pixels lack a neighbour and are left out, so the result has (width - 2) *
	// (height - 2) values.
	std::vector<double> laplacian;
	for (int y = 1; y + 1 < height; ++y)
		for (int x = 1; x + 1 < width; ++x) {
			const auto at = [&](int dx, int dy) { return v[static_cast<std::size_t>((y + dy) * width + x + dx)]; };
			// The weights add up to zero, so even brightness contributes nothing: with 5
			// everywhere, 5 + 5 + 5 + 5 - 4 * 5 is 0.
			laplacian.push_back(at(-1, 0) + at(1, 0) + at(0, -1) + at(0, 1) - 4 * at(0, 0));
		}
	const double s = standardDeviation(laplacian);
	return s * s;
}

// Pearson's coefficient: 1 for pictures that differ only by brightness and contrast, near 0 for
// unrelated ones. Neither picture may be flat, as the divisor would be 0.
double correlation(const std::vector<double> &a, const std::vector<double> &b)
{
	const double ma = mean(a), mb = mean(b);
	double ab = 0, aa = 0, bb = 0;
	for (std::size_t i = 0; i < a.size(); ++i) {
		ab += (a[i] - ma) * (b[i] - mb);
		aa += (a[i] - ma) * (a[i] - ma);
		bb += (b[i] - mb) * (b[i] - mb);
	}
	return ab / std::sqrt(aa * bb);
}

// Several tests write this size out as 320, 180 or 320 * 180 * 4, so a change here must be made
// there as well.
Station::Options smallStation()
{
	Station::Options options;
	options.width = 320;
	options.height = 180;
	return options;
}

/// Puts the stage at a place in µm at once, as if it had always been there.
void place(Station &station, double x, double y)
{
	station.stage().setRegisterValue(xNowStep, std::llround(x / station.options().xyStepSize));
	station.stage().setRegisterValue(yNowStep, std::llround(y / station.options().xyStepSize));
}

/// Whether the whole view around a point is textured (or blank), judged on a grid of samples.
bool viewIs(const Specimen &specimen, double x, double y, double width, double height, bool blank)
{
	// A grid of 9 by 9 points that includes the edges, as the offsets run from -0.5 to 0.5 of the
	// view. A patch narrower than an eighth of the view can lie between the points.
	for (int i = 0; i <= 8; ++i)
		for (int j = 0; j <= 8; ++j)
			if (specimen.isBlankAt(x + width * (i / 8.0 - 0.5), y + height * (j / 8.0 - 0.5)) != blank)
				return false;
	return true;
}

/// The first place on a spiral of 1 mm steps whose view (width × height µm) is all textured or
/// all blank.
std::pair<double, double> findView(const Specimen &specimen, double width, double height, bool blank)
{
	// Ring 0 is the centre alone. Ring r has points 45/r degrees apart and ends on its starting
	// angle again, so neighbours stay about 785 µm apart on every ring: 2π * 1000 * r / (8 * r).
	for (int ring = 0; ring < 200; ++ring)
		for (int k = 0; k < 8 * ring + 1; ++k) {
			const double angle = ring ? 2 * 3.14159265 * k / (8 * ring) : 0;
			const double x = 25000 + 1000 * ring * std::cos(angle), y = 25000 + 1000 * ring * std::sin(angle);
			if (viewIs(specimen, x, y, width, height, blank))
				return { x, y };
		}
	// Marks the test as failed but does not stop it; the caller goes on with the centre.
	ADD_FAILURE() << "no such view";
	return { 25000, 25000 };
}

/// Writes host requests to the stage controller's pty.
class StageLine
{
public:
	// O_NOCTTY keeps the pty from becoming the test's controlling terminal.
	explicit StageLine(const std::filesystem::path &path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
	~StageLine() { ::close(fd_); }
	/// AssignStep of a single drive, by the set block of its group.
	void moveTo(std::uint16_t setBlock, std::int64_t steps)
	{
		char line[32];
		// The address is four hex digits and the steps are eight: for block 0x280 and 1000 steps
		// the line is "@030285000003E8" and a carriage return. The unsigned cast sends a negative
		// count as 32-bit two's complement.
		std::snprintf(line, sizeof line, "@03%04X%08X\r", setBlock + 5, static_cast<unsigned>(steps));
		// A failed ASSERT leaves only this method, not the test that called it.
		ASSERT_EQ(::write(fd_, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
	}

private:
	int fd_;
};
constexpr std::uint16_t xSetBlock = 0x280;

// Looks every 2 ms and checks the condition at least once. A state that lasts less than 2 ms can
// be missed, so wait for one that stays.
bool waitFor(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 20s)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(2ms);
	}
	return true;
}

TEST(Specimen, SameSeedSamePictureOtherSeedAnother)
{
	Specimen one(7), again(7), other(8);
	Specimen::View view{ 25000, 25000, 3, 200, 100, 0, 0.05, 0.5 };
	// One value per pixel of the 200 by 100 view.
	std::vector<float> a(20000), b(20000), c(20000), heightsA(20000), heightsB(20000);
	one.render(view, a, heightsA, 1);
	again.render(view, b, heightsB, 3);
	other.render(view, c);
	// Compared exactly, without a tolerance: how the work is split must not change a single bit.
	EXPECT_EQ(a, b) << "the same in bands as in one piece";
	EXPECT_EQ(heightsA, heightsB);
	EXPECT_NE(a, c);
	EXPECT_EQ(one.heightAt(1234.5, -987), again.heightAt(1234.5, -987));
}

TEST(Specimen, TexturedAtEveryScaleWithBlankAreasAndABoundedHeight)
{
	Specimen specimen(1);
	// Across three decades of pixel size a textured view has contrast; a blank one has none.
	for (double pixel : { 1.0, 10.0, 100.0 }) {
		// The centre of the view is textured, its edges may not be: blank patches are a few mm.
		const double w = 256 * pixel, h = 256 * pixel;
		// Only the middle quarter in each direction has to be textured. At 100 µm per pixel the
		// view is 25.6 mm wide and this part is 6.4 mm.
		const auto [x, y] = findView(specimen, w / 4, h / 4, false);
		Specimen::View view{ x - w / 2, y - h / 2, pixel, 256, 256, 0, 0, 0 };
		std::vector<float> density(256 * 256);
		specimen.render(view, density);
		std::vector<double> values;
		// Rows and columns 96 to 159, the middle 64 by 64 pixels, which is the part that findView
		// checked.
		for (int row = 96; row < 160; ++row)
			values.insert(values.end(), density.begin() + row * 256 + 96, density.begin() + row * 256 + 160);
		EXPECT_GT(standardDeviation(values), 0.05) << pixel << " µm pixels";
		EXPECT_GT(sharpness(values, 64, 64), 1e-3) << pixel << " µm pixels: detail at the pixel's scale";
	}
	const auto [bx, by] = findView(specimen, 2000, 1000, true);
	Specimen::View blank{ bx - 1000, by - 500, 10, 200, 100, 0, 0, 0 };
	// Filled with 1, so a render that wrote nothing would fail the check for 0.
	std::vector<float> density(20000, 1);
	specimen.render(blank, density);
	EXPECT_EQ(*std::max_element(density.begin(), density.end()), 0.0f);

	int blankPoints = 0;
	double lowest = 0, highest = 0;
	// 10000 points at 500 µm spacing, so the bounds below mean that between 5% and half of them
	// are blank.
	for (int i = 0; i < 100; ++i)
		for (int j = 0; j < 100; ++j) {
			const double x = i * 500.0, y = j * 500.0;
			blankPoints += specimen.isBlankAt(x, y);
			lowest = std::min(lowest, specimen.heightAt(x, y));
			highest = std::max(highest, specimen.heightAt(x, y));
		}
	EXPECT_GT(blankPoints, 500) << "some of a 50 mm square is blank";
	EXPECT_LT(blankPoints, 5000) << "most of it is not";
	EXPECT_GE(lowest, -Specimen::heightAmplitude);
	EXPECT_LE(highest, Specimen::heightAmplitude);
	EXPECT_GT(highest - lowest, Specimen::heightAmplitude) << "not flat";
}

TEST(Specimen, EachPixelIsBlurredByItsOwnDistanceFromTheFocus)
{
	// A textured view whose left and right edges lie at different heights: focused on either
	// edge's height, that side is the sharper one, which a flat focal plane would not give.
	Specimen specimen(1);
	constexpr int w = 240, h = 60;
	const double pixel = 20;
	// Tries 400 places on a grid of 20 by 20, 3 mm apart, and tests the first that is textured and
	// differs by at least 10 µm in height between its edges.
	for (int attempt = 0; attempt < 400; ++attempt) {
		const double x = 25000 + 3000.0 * (attempt % 20), y = 25000 + 3000.0 * (attempt / 20);
		const double left = specimen.heightAt(x - w * pixel / 2, y), right = specimen.heightAt(x + w * pixel / 2, y);
		if (std::abs(left - right) < 10 || !viewIs(specimen, x, y, w * pixel, h * pixel, false))
			continue;
		auto sharpnessOfHalves = [&](double focus) {
			// The view is 4800 by 1200 µm and centred on x, y, so its left and right edges lie
			// where the two heights were taken.
			Specimen::View view{ x - w * pixel / 2, y - h * pixel / 2, pixel, w, h, focus, 2, 0 };
			std::vector<float> density(w * h);
			specimen.render(view, density);
			std::vector<double> leftPart, rightPart;
			// The outer 40 columns on each side, 800 µm of the 4800, where the surface is still
			// close to the height of that edge.
			for (int row = 0; row < h; ++row)
				for (int column = 0; column < 40; ++column) {
					leftPart.push_back(density[static_cast<std::size_t>(row * w + column)]);
					rightPart.push_back(density[static_cast<std::size_t>(row * w + w - 40 + column)]);
				}
			return std::pair(sharpness(leftPart, 40, h), sharpness(rightPart, 40, h));
		};
		const auto [leftSharpAtLeft, rightSharpAtLeft] = sharpnessOfHalves(left);
		const auto [leftSharpAtRight, rightSharpAtRight] = sharpnessOfHalves(right);
		// Each side is compared with itself at the other focus. Left against right would also
		// measure how their textures differ.
		EXPECT_GT(leftSharpAtLeft, 2 * leftSharpAtRight);
		EXPECT_GT(rightSharpAtRight, 2 * rightSharpAtLeft);
		// One suitable place is enough; the failure below is reached only when none of the 400
		// fits.
		return;
	}
	FAIL() << "no sloping textured view";
}

TEST(Specimen, APixelIsTheSameInARowOfOtherBlursAsAlone)
{
	// A row is rendered layer by layer from the finest octave any of its pixels keeps; a pixel
	// whose own blur drops that octave must come out as it does alone, bit for bit.
	Specimen specimen(1);
	constexpr int w = 240, h = 8;
	const double pixel = 20;
	for (int attempt = 0; attempt < 400; ++attempt) {
		const double x = 25000 + 3000.0 * (attempt % 20), y = 25000 + 3000.0 * (attempt / 20);
		const double left = specimen.heightAt(x - w * pixel / 2, y), right = specimen.heightAt(x + w * pixel / 2, y);
		if (std::abs(left - right) < 10 || !viewIs(specimen, x, y, w * pixel, h * pixel, false))
			continue;
		// Focused on the left edge's height, so the defocus, and with it the blur, changes along
		// each row.
		const Specimen::View view{ x - w * pixel / 2, y - h * pixel / 2, pixel, w, h, left, 2, 0 };
		std::vector<float> density(w * h), heights(w * h);
		specimen.render(view, density, heights, 2);
		// Every third row and seventh column, 3 * 35 = 105 pixels, each rendered again as a view
		// of its own.
		for (int row = 0; row < h; row += 3)
			for (int column = 0; column < w; column += 7) {
				Specimen::View alone = view;
				// The corner moves by whole pixels and the focus stays, so the single pixel covers
				// the same spot at the same defocus.
				alone.left = view.left + view.pixelSize * column;
				alone.top = view.top + view.pixelSize * row;
				alone.width = alone.height = 1;
				float value = -1, height = 0;
				specimen.render(alone, { &value, 1 }, { &height, 1 });
				const auto at = static_cast<std::size_t>(row * w + column);
				EXPECT_EQ(value, density[at]) << "row " << row << ", column " << column;
				EXPECT_EQ(height, heights[at]) << "row " << row << ", column " << column;
			}
		return;
	}
	FAIL() << "no sloping textured view";
}

TEST(StationOptics, FieldOfViewIsTheMicroscopesTableAndDepthOfFieldShrinksWithIt)
{
	using KXDeviceKit::RZDevice;
	struct Case {
		MicroscopeSimulator::Model model;
		int lensType;
	};
	for (const Case c : { Case{ MicroscopeSimulator::Model::RZ47, 0 }, Case{ MicroscopeSimulator::Model::RZ31, 1 },
			      Case{ MicroscopeSimulator::Model::RZ45, 0 } }) {
		const StationOptics optics(c.model, c.lensType, 1280);
		const auto table = *RZDevice::fovTable(static_cast<RZDevice::Model>(c.model),
						       *RZDevice::lensTypeFromRawValue(c.lensType));
		// Starts at 0 and must rise from row to row, which also requires the table to be ordered
		// from the narrowest field to the widest.
		double lastDepth = 0;
		for (const RZDevice::Fov &row : table) {
			const int position = static_cast<int>(row.position);
			// The table is in millimetres and the optics answer in micrometres.
			EXPECT_DOUBLE_EQ(optics.fieldOfViewWidth(position), row.value * 1000);
			EXPECT_DOUBLE_EQ(optics.pixelSize(position), row.value * 1000 / 1280);
			const double depth = optics.depthOfField(position);
			EXPECT_GT(depth, lastDepth) << "a wider field sees deeper";
			lastDepth = depth;
		}
	}
	// No table for the model, none for this lens on the model, and a frame without width. The
	// constructor has to refuse them, because the later lookups dereference the table unchecked.
	EXPECT_THROW(StationOptics(MicroscopeSimulator::Model::RZ33, 0, 1280), std::invalid_argument);
	EXPECT_THROW(StationOptics(MicroscopeSimulator::Model::RZ31, 2, 1280), std::invalid_argument);
	EXPECT_THROW(StationOptics(MicroscopeSimulator::Model::RZ47, 0, 0), std::invalid_argument);
}

TEST(StationCamera, ViewFollowsTheStage)
{
	Station::Options options = smallStation();
	// One step is one pixel at zoom 0, so a move of n steps shifts the picture by n pixels.
	options.xyStepSize = StationOptics(options.model, options.lensType, options.width).pixelSize(0);
	Station station(options);
	const auto [x, y] = findView(station.specimen(), 2000, 1200, false);
	place(station, x, y);
	const auto before = green(station.allInFocusPicture());
	// Shifts the stage by whole steps through the registers, so no move has to be waited for.
	station.stage().setRegisterValue(xNowStep, *station.stage().registerValue(xNowStep) + 40);
	station.stage().setRegisterValue(yNowStep, *station.stage().registerValue(yNowStep) + 25);
	const auto after = green(station.allInFocusPicture());
	double largest = 0;
	// Only the part seen in both pictures is compared, 155 rows by 280 columns. The new pixel 0 is
	// the old one at 25 * 320 + 40 = 8040.
	for (int row = 0; row + 25 < options.height; ++row)
		for (int column = 0; column + 40 < options.width; ++column) {
			const auto i = static_cast<std::size_t>(row * options.width + column);
			const auto shifted = static_cast<std::size_t>((row + 25) * options.width + column + 40);
			largest = std::max(largest, std::abs(after[i] - before[shifted]));
		}
	EXPECT_LE(largest, 1) << "what was at (40, 25) is now at the corner";
	// A flat picture would pass the comparison above whatever the shift, so contrast is required
	// too.
	EXPECT_GT(standardDeviation(after), 5);
}

TEST(StationCamera, FieldOfViewFollowsTheZoom)
{
	// Rows 18 and 21 of the RZ47's table: 10.001 mm and 20.001 mm, so the wider picture's centre
	// is the narrower one at half the size.
	Station station(smallStation());
	const int narrow = 1600, wide = 1773;
	ASSERT_NEAR(station.optics().fieldOfViewWidth(wide) / station.optics().fieldOfViewWidth(narrow), 2, 1e-3);
	// Large enough for the wider view, 20.001 mm by about 11.25 mm, so both pictures show texture.
	const auto [x, y] = findView(station.specimen(), 20000, 12000, false);
	place(station, x, y);
	station.microscope().setPosition(narrow);
	const auto zoomedIn = green(station.allInFocusPicture());
	station.microscope().setPosition(wide);
	const auto zoomedOut = green(station.allInFocusPicture());

	const int w = 320, h = 180;
	std::vector<double> halved, centre, offCentre;
	// Averages each 2 by 2 block of the narrow picture into one of 160 by 90 pixels, then takes
	// the middle 160 by 90 of the wide one, from row 45 and column 80, which shows the same area.
	for (int row = 0; row < h / 2; ++row)
		for (int column = 0; column < w / 2; ++column) {
			double sum = 0;
			for (int dy = 0; dy < 2; ++dy)
				for (int dx = 0; dx < 2; ++dx)
					sum += zoomedIn[static_cast<std::size_t>((2 * row + dy) * w + 2 * column + dx)];
			halved.push_back(sum / 4);
			centre.push_back(zoomedOut[static_cast<std::size_t>((row + h / 4) * w + column + w / 4)]);
			// The same cut moved by 6 pixels both ways. It must match clearly worse, or the high
			// correlation would not prove that the zoom keeps the centre.
			offCentre.push_back(zoomedOut[static_cast<std::size_t>((row + h / 4 + 6) * w + column + w / 4 + 6)]);
		}
	EXPECT_GT(correlation(halved, centre), 0.9);
	EXPECT_LT(correlation(halved, offCentre), correlation(halved, centre) - 0.2);
}

TEST(StationCamera, BlurGrowsWithTheDistanceFromTheLocalHeight)
{
	Station station(smallStation());
	StationCamera::Settings settings;
	// Noise would add sharpness of its own and hide the loss from blur.
	settings.noise = false;
	station.camera().setSettings(settings);
	const int zoom = 1080;
	station.microscope().setPosition(zoom);
	const double field = station.optics().fieldOfViewWidth(zoom);
	// The frame is 320 by 180, so the height of the view is 9/16 of its width.
	const auto [x, y] = findView(station.specimen(), field, field * 9 / 16, false);
	place(station, x, y);
	const double depth = station.optics().depthOfField(zoom);
	const double surface = station.specimen().heightAt(x, y);
	auto sharpnessAt = [&](double defocusInDepths) {
		const double focus = surface + defocusInDepths * depth;
		// Focus 0 is at focusLensSteps, not at register value 0, so the focus in steps is added to
		// that.
		station.stage().setRegisterValue(lensNowStep, station.options().focusLensSteps +
								      std::llround(focus / station.options().lensStepSize));
		return sharpness(green(station.captureFrame().pixels), 320, 180);
	};
	const double inFocus = sharpnessAt(0);
	// The depth of field is the range that looks sharp: half of it either side of the surface.
	EXPECT_GT(sharpnessAt(0.5), 0.4 * inFocus) << "sharp within the depth of field";
	EXPECT_GT(sharpnessAt(-0.5), 0.4 * inFocus) << "sharp within the depth of field";
	EXPECT_LT(sharpnessAt(1), 0.35 * inFocus) << "blurred beyond it";
	EXPECT_LT(sharpnessAt(2), 0.1 * inFocus);
	double last = inFocus;
	// Each doubling of the defocus must be less sharp than the one before, and the two sides must
	// agree within a fifth.
	for (double depths : { 1.0, 2.0, 4.0, 8.0 }) {
		const double above = sharpnessAt(depths), below = sharpnessAt(-depths);
		EXPECT_LT(above, last) << depths << " depths of field above";
		EXPECT_NEAR(below, above, 0.2 * above) << "blurred alike on both sides";
		last = above;
	}
	EXPECT_LT(last, 0.05 * inFocus);

	const auto heights = station.heightMap();
	// Row 90, column 160 is the middle of the picture, which the stage position refers to.
	EXPECT_NEAR(heights[90 * 320 + 160], surface, 1.0) << "the height map's centre is the surface under the stage";
}

TEST(StationCamera, NoiseFollowsExposureAndGain)
{
	Station station(smallStation());
	// On a blank area the specimen adds no variation, so the spread of the values is the noise
	// alone.
	const auto [x, y] = findView(station.specimen(), 2000, 1200, true);
	place(station, x, y);
	auto measure = [&](double exposure, double gain) {
		station.camera().setSettings({ exposure, gain, true });
		const auto values = green(station.captureFrame().pixels);
		return std::pair(mean(values), standardDeviation(values));
	};
	const auto [bright, brightNoise] = measure(0.010, 1);
	// 0.001 s at gain 10 gives the same mean as 0.010 s at gain 1 from a tenth of the electrons.
	// Shot noise relative to the signal goes with 1/√n, so it grows by √10, about 3.16.
	const auto [amplified, amplifiedNoise] = measure(0.001, 10);
	const auto [dim, dimNoise] = measure(0.005, 1);
	EXPECT_NEAR(amplified, bright, 1.5) << "a tenth of the light, ten times the gain";
	EXPECT_NEAR(amplifiedNoise / brightNoise, std::sqrt(10.0), 0.5) << "shot noise of a tenth of the electrons";
	EXPECT_NEAR(dim, bright / 2, 1.5);
	EXPECT_GT(brightNoise, 1);

	station.camera().setSettings({ 0.010, 1, false });
	const auto quiet = green(station.captureFrame().pixels);
	EXPECT_EQ(standardDeviation(quiet), 0) << "a blank area without noise is flat";
	station.camera().setSettings({ 0.010, 1, true });
	// The frame number is passed in here, so the same truth can be rendered twice as frame 5 and
	// once as frame 6.
	EXPECT_EQ(station.camera().render(station.truth(), 5).pixels, station.camera().render(station.truth(), 5).pixels)
		<< "a frame's noise follows from its number";
	EXPECT_NE(station.camera().render(station.truth(), 5).pixels, station.camera().render(station.truth(), 6).pixels);
}

TEST(Station, GroundTruthOfEveryFrame)
{
	Station station(smallStation());
	place(station, 12345, 23456);
	// Set before the first frame, so both frames must report zoom 800 while their stage positions
	// differ.
	station.microscope().setPosition(800);
	const StationFrame first = station.captureFrame();
	place(station, 30000, 20000);
	const StationFrame second = station.captureFrame();
	ASSERT_EQ(second.sequence, first.sequence + 1);
	for (const StationFrame *frame : { &first, &second }) {
		// Asked after the second capture, so the first frame must still return its own place and
		// not the stage's present one.
		const auto truth = station.frameTruth(frame->sequence);
		ASSERT_TRUE(truth);
		EXPECT_EQ(truth->x, frame->truth.x);
		EXPECT_EQ(truth->x, static_cast<double>(truth->xSteps) * station.options().xyStepSize)
			<< "without the error model the stage is where it counts";
		EXPECT_EQ(truth->zoomPosition, 800);
		EXPECT_EQ(frame->pixelSize, station.optics().pixelSize(800));
	}
	EXPECT_EQ(first.truth.x, 12345);
	EXPECT_EQ(second.truth.y, 20000);
	EXPECT_EQ(first.truth.focus, 0) << "the station starts focused on the mean plane";
	// A number that no frame has yet gives nothing, and neither does 0.
	EXPECT_FALSE(station.frameTruth(second.sequence + 1));
	EXPECT_FALSE(station.frameTruth(0));
}

TEST(Station, MovesTakeTheirTimeAndTheErrorModelIsOffUnlessSet)
{
	Station::Options options = smallStation();
	options.stageSpeed = 2000;
	Station station(options);
	StageLine line(station.stage().slavePath());
	const std::int64_t from = station.truth().xSteps;
	// Taken before the request is written, so the measured time cannot be shorter than the move
	// itself.
	const auto start = std::chrono::steady_clock::now();
	line.moveTo(xSetBlock, from + 1000);
	// Compares micrometres with a step count, so this test holds only while the default step is 1
	// µm.
	ASSERT_TRUE(waitFor([&] { return station.truth().x == static_cast<double>(from + 1000); }));
	EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms) << "1000 steps at 2000 steps/s";
	// Back by 600 steps: with the error model off, a change of direction must leave no offset
	// either.
	line.moveTo(xSetBlock, from + 400);
	ASSERT_TRUE(waitFor([&] { return station.truth().xSteps == from + 400; }));
	EXPECT_EQ(station.truth().x, static_cast<double>(from + 400));
}

TEST(Station, BacklashAndRepeatability)
{
	struct Case {
		int backlash;
		double sigma;
	};
	// One error at a time, so backlash can be checked exactly and the scatter by its statistics.
	for (const Case c : { Case{ 12, 0 }, Case{ 0, 3 } }) {
		Station::Options options = smallStation();
		options.stageSpeed = 200000;
		// Not 1, so that a mix-up of steps and micrometres shows: a σ of 3 taken as steps would
		// come out as 1.5 µm, outside the 1.0 allowed below.
		options.xyStepSize = 0.5;
		options.backlashSteps = c.backlash;
		options.repeatabilitySigma = c.sigma;
		Station station(options);
		StageLine line(station.stage().slavePath());
		std::vector<double> errorsAfterRise, errorsAfterFall;
		// From the middle of the travel down to the first place, so every move to 3000 is a rise.
		line.moveTo(xSetBlock, 1000);
		ASSERT_TRUE(waitFor([&] { return station.truth().xSteps == 1000; }));
		for (int round = 0; round < 30; ++round) {
			for (const std::int64_t target : { 3000, 1000 }) {
				line.moveTo(xSetBlock, target);
				ASSERT_TRUE(waitFor([&] {
					return station.stage().registerValue(0x2A6) == 0 && station.truth().xSteps == target;
				}));
				const StationTruth t = station.truth();
				(target == 3000 ? errorsAfterRise : errorsAfterFall)
					.push_back(t.x - static_cast<double>(t.xSteps) * options.xyStepSize);
			}
		}
		if (c.backlash) {
			// Rising moves end short by the whole backlash: 12 steps of 0.5 µm give -6 µm.
			for (double error : errorsAfterRise)
				EXPECT_DOUBLE_EQ(error, -c.backlash * options.xyStepSize) << "rising, the carriage lags";
			for (double error : errorsAfterFall)
				EXPECT_DOUBLE_EQ(error, 0) << "falling, it is pushed to the count";
		} else {
			// Both directions together are 60 samples. With σ 3 the mean scatters by about 3/√60 =
			// 0.39 µm and the deviation by about 0.27, so the bounds leave ample room for chance.
			errorsAfterRise.insert(errorsAfterRise.end(), errorsAfterFall.begin(), errorsAfterFall.end());
			EXPECT_NEAR(mean(errorsAfterRise), 0, 1.5);
			EXPECT_NEAR(standardDeviation(errorsAfterRise), c.sigma, 1.0) << "σ in µm, not steps";
		}
	}
}

/// Reads exactly `size` bytes, waiting at most 10 s.
bool readAll(int fd, std::uint8_t *data, std::size_t size)
{
	// A read may return less than asked, so it goes on until the size is reached. Timeout, end of
	// stream and error all give false, and each wait gets a new 10 s.
	while (size > 0) {
		pollfd input{ fd, POLLIN, 0 };
		if (::poll(&input, 1, 10000) <= 0)
			return false;
		const ssize_t count = ::read(fd, data, size);
		if (count <= 0)
			return false;
		data += count;
		size -= static_cast<std::size_t>(count);
	}
	return true;
}

// Starts at the highest byte and shifts: 40 01 00 00 gives 0x140, which is 320.
std::uint64_t littleEndian(const std::uint8_t *at, int bytes)
{
	std::uint64_t value = 0;
	for (int i = bytes - 1; i >= 0; --i)
		value = value << 8 | at[i];
	return value;
}

// Returns -1 when the connection fails; otherwise the caller has to close the descriptor.
int connectTo(const std::string &path)
{
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// Copies at most one byte less than the field, so the zero from the initialisation still ends
	// the path.
	std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
	const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

TEST(StationFeed, ClientsGetTheHelloThenNumberedFramesWithTheirTruth)
{
	Station station(smallStation());
	const auto path = station.startFeed();
	// A second start must give the running feed's path, not open another socket.
	EXPECT_EQ(station.startFeed(), path);
	const auto directory = path.parent_path();
	EXPECT_EQ(std::filesystem::status(directory).permissions() & std::filesystem::perms::all,
		  std::filesystem::perms::owner_all);
	const int slow = connectTo(path); // reads nothing: must not hold the other up
	const int fd = connectTo(path);
	ASSERT_GE(fd, 0);
	std::uint8_t hello[32];
	ASSERT_TRUE(readAll(fd, hello, 32));
	EXPECT_EQ(std::string(reinterpret_cast<char *>(hello), 8), "KXSTATN1");
	EXPECT_EQ(littleEndian(hello + 8, 4), 320u);
	EXPECT_EQ(littleEndian(hello + 12, 4), 180u);
	// The rate is sent as 30000 over 1000.
	EXPECT_EQ(littleEndian(hello + 16, 4) / littleEndian(hello + 20, 4), 30u);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(hello + 24), 4), "BGRA");
	std::uint64_t lastSequence = 0;
	for (int i = 0; i < 40; ++i) {
		std::uint8_t header[32];
		ASSERT_TRUE(readAll(fd, header, 32));
		ASSERT_EQ(std::string(reinterpret_cast<char *>(header), 8), "KXFRAME1");
		const std::uint64_t sequence = littleEndian(header + 8, 8);
		ASSERT_EQ(littleEndian(header + 24, 4), 320u * 180 * 4);
		std::vector<std::uint8_t> pixels(320 * 180 * 4);
		ASSERT_TRUE(readAll(fd, pixels.data(), pixels.size()));
		// Rising but not necessarily by one, because a client that is still busy misses frames.
		EXPECT_GT(sequence, lastSequence);
		lastSequence = sequence;
		// The last frame is rendered again from its recorded truth and number. The noise depends
		// on the number, so the pixels must match byte for byte.
		if (i == 39) {
			const auto truth = station.frameTruth(sequence);
			ASSERT_TRUE(truth);
			EXPECT_EQ(pixels, station.camera().render(*truth, sequence).pixels);
		}
	}
	EXPECT_EQ(station.feedClients(), 2);
	::close(fd);
	::close(slow);
	// The feed notices a hang-up when a send fails, which takes another frame or two, hence the
	// wait.
	EXPECT_TRUE(waitFor([&] { return station.feedClients() == 0; })) << "hang-ups are noticed";
}

TEST(StationFeed, ALongExposureSlowsTheFrames)
{
	Station station(smallStation());
	station.camera().setSettings({ 0.25, 1, true });
	const int fd = connectTo(station.startFeed());
	ASSERT_GE(fd, 0);
	// Room for one whole frame, header and pixels; the first read puts only the hello in it.
	std::vector<std::uint8_t> bytes(32 + 320 * 180 * 4);
	ASSERT_TRUE(readAll(fd, bytes.data(), 32));
	std::vector<std::chrono::steady_clock::time_point> arrivals;
	// Four arrivals span three intervals, 750 ms at this exposure; at 30 frames per second they
	// would span only 100 ms.
	for (int i = 0; i < 4; ++i) {
		ASSERT_TRUE(readAll(fd, bytes.data(), bytes.size()));
		arrivals.push_back(std::chrono::steady_clock::now());
	}
	// Three intervals of a quarter of a second, not of a thirtieth; the bound leaves room for
	// a slow start of the first.
	EXPECT_GE(arrivals.back() - arrivals.front(), 600ms);
	::close(fd);
}

TEST(StationFeed, AFrozenFeedSendsNothingUntilThawedAndKeepsItsClients)
{
	Station station(smallStation());
	const int fd = connectTo(station.startFeed());
	ASSERT_GE(fd, 0);
	constexpr std::size_t frameBytes = 32 + 320 * 180 * 4;
	std::vector<std::uint8_t> bytes(frameBytes);
	ASSERT_TRUE(readAll(fd, bytes.data(), 32));
	// Reads one whole frame first, so the stream is known to run and stands at the start of a
	// header.
	ASSERT_TRUE(readAll(fd, bytes.data(), frameBytes));
	station.setFeedFrozen(true);
	// A frame already on its way may come; then nothing for a whole second, where 30 would.
	int late = 0;
	for (;;) {
		pollfd input{ fd, POLLIN, 0 };
		// Zero means a full second without data, the only regular way out of this loop.
		if (::poll(&input, 1, 1000) == 0)
			break;
		// Takes the whole frame, so that the next read begins at a header again.
		ASSERT_TRUE(readAll(fd, bytes.data(), frameBytes));
		ASSERT_LE(++late, 2) << "frames keep coming while frozen";
	}
	EXPECT_EQ(station.feedClients(), 1) << "a frozen camera keeps its clients";
	// The buffer still holds the last frame that came, and its number is at offset 8 of the
	// header.
	const std::uint64_t before = littleEndian(bytes.data() + 8, 8);
	station.setFeedFrozen(false);
	ASSERT_TRUE(readAll(fd, bytes.data(), frameBytes)) << "frames come again once thawed";
	EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes.data()), 8), "KXFRAME1");
	// The first frame after the thaw must be a new one and not a repeat.
	EXPECT_GT(littleEndian(bytes.data() + 8, 8), before);
	::close(fd);
}

TEST(StationFeed, KxsimStationIsReachableFromAnotherProcess)
{
	int toChild[2], fromChild[2];
	ASSERT_EQ(::pipe(toChild), 0);
	ASSERT_EQ(::pipe(fromChild), 0);
	const pid_t child = ::fork();
	// The child only redirects its input and output and then becomes kxsim; if exec fails it
	// leaves with 127, without running the test's cleanup.
	if (child == 0) {
		::dup2(toChild[0], STDIN_FILENO);
		::dup2(fromChild[1], STDOUT_FILENO);
		::execl(KX_KXSIM, "kxsim", "station", "--size", "160x90", "--rate", "60", nullptr);
		::_exit(127);
	}
	::close(toChild[0]);
	::close(fromChild[1]);
	std::string output;
	char buffer[512];
	// Both lines may come in pieces, so it reads until two line ends are there, waiting at most 20
	// s for each piece.
	while (std::count(output.begin(), output.end(), '\n') < 2) {
		pollfd input{ fromChild[0], POLLIN, 0 };
		ASSERT_GT(::poll(&input, 1, 20000), 0);
		const ssize_t count = ::read(fromChild[0], buffer, sizeof buffer);
		ASSERT_GT(count, 0);
		output.append(buffer, static_cast<std::size_t>(count));
	}
	const auto ports = output.find("KX_DEVICE_PORTS="), camera = output.find("KX_STATION_CAMERA=");
	ASSERT_NE(ports, std::string::npos) << output;
	ASSERT_NE(camera, std::string::npos) << output;
	// The key with its equals sign is 16 characters long, and the camera's below is 18; the value
	// runs to the end of the line.
	const std::string portList = output.substr(ports + 16, output.find('\n', ports) - ports - 16);
	const std::string socketPath = output.substr(camera + 18, output.find('\n', camera) - camera - 18);
	for (const std::string &port : { portList.substr(0, portList.find(':')), portList.substr(portList.find(':') + 1) })
		EXPECT_TRUE(std::filesystem::exists(port)) << port;

	const int fd = connectTo(socketPath);
	ASSERT_GE(fd, 0) << socketPath;
	// The hello, one frame header and its pixels: 32 + 32 + 57600 bytes.
	std::vector<std::uint8_t> bytes(32 + 32 + 160 * 90 * 4);
	ASSERT_TRUE(readAll(fd, bytes.data(), bytes.size()));
	// Skips the hello; the pixel byte count is at offset 24 of the frame header.
	EXPECT_EQ(littleEndian(bytes.data() + 32 + 24, 4), 160u * 90 * 4);
	::close(fd);

	// The command is needed because the end of stdin alone does not stop the program.
	ASSERT_EQ(::write(toChild[1], "quit\n", 5), 5);
	int status = 0;
	// Waits for the exit first, since the directory is removed only when the child destroys its
	// station.
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(socketPath).parent_path())) << "cleaned up";
	::close(toChild[1]);
	::close(fromChild[0]);
}

} // namespace
