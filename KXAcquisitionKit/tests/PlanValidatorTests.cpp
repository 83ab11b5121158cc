/*
 * Checks the plan validator against figures worked out by hand. Most tests take the made-up
 * station from station(), change a few figures, build a plan and hand both to
 * PlanValidator::validate. The report that comes back holds the problems, the stage positions in
 * the order they are visited, and an estimate that can be absent. The tests share no state, since
 * station() returns a fresh copy each time. Expected durations are sums of distance over speed
 * plus settle time for each move and a frame interval for each image, so changing a station figure
 * shifts many expectations.
 */
#include <KXAcquisitionKit/PlanValidator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

using namespace KXAcquisitionKit;
using KXDeviceKit::QD640Axis;
using KXDeviceKit::RZDevice;
using Plan = AcquisitionPlan;
using Kind = PlanValidator::Problem::Kind;

namespace {

// The RZ31's x4 table has a 5 mm row at zoom position 520; a 2000 × 1000 frame then shows
// 5000 × 2500 µm.
constexpr std::int64_t zoom5mm = 520;

// Each drive lists its lowest and highest position, speed, settle time and current position, in
// micrometres and seconds. So x runs from 0 to 100000 µm at 10000 µm/s, settles for 0.2 s and
// stands at 0. The lens is the only focus drive here, which is why a plan that names another one
// is refused.
StationFigures station()
{
	StationFigures figures;
	figures.model = RZDevice::Model::RZ31;
	figures.lensType = RZDevice::LensType::x4;
	figures.zoomPosition = zoom5mm;
	figures.zoomSpeed = 1000;
	figures.zoomSettleTime = 0.5;
	figures.frameWidth = 2000;
	figures.frameHeight = 1000;
	figures.frameInterval = 0.1;
	figures.bytesPerPixel = 3;
	figures.x = { 0, 100000, 10000, 0.2, 0 };
	figures.y = { 0, 80000, 10000, 0.2, 0 };
	figures.focusDrives[QD640Axis::lens] = { 0, 5000, 1000, 0.05, 2500 };
	return figures;
}

// Keeps the report's order and repeats, so comparing with a vector of three equal kinds also
// proves that there were exactly three problems.
std::vector<Kind> kinds(const PlanValidator::Report &report)
{
	std::vector<Kind> found;
	for (const auto &problem : report.problems)
		found.push_back(problem.kind);
	return found;
}

// Joins every problem into one text for failure messages, so a failed check shows what the
// validator objected to.
std::string describe(const PlanValidator::Report &report)
{
	std::string text;
	for (const auto &problem : report.problems)
		text += problem.path + ": " + problem.reason + "\n";
	return text;
}

Plan gridPlan(Plan::Grid grid)
{
	Plan plan;
	plan.positions = grid;
	return plan;
}

} // namespace

// The tile count is the least whose pitch stays within field × (1 − overlap), and the tiles are
// then spread evenly between the edges. For 0 to 14001 the centres span 9001 µm, a little over two
// pitches of 4500, so three gaps of 3000.333 µm are needed and the real overlap grows.
TEST(PlanValidator, GridOverEdgesEndsOnTheEdgesWithTheLeastTiles)
{
	struct Case {
		double xMin, xMax;
		double overlap;
		std::vector<double> centres;
	};
	// A 5000 µm wide field; at 10 % a pitch of 4500.
	const Case cases[] = {
		{ 0, 14000, 10, { 2500, 7000, 11500 } }, // fits exactly: no fourth tile
		{ 0, 14001, 10, { 2500, 5500.333, 8500.667, 11501 } }, // a micrometre more needs one
		{ 100, 5100, 10, { 2600 } }, // one field wide
		{ 100, 3100, 10, { 1600 } }, // narrower than a tile: one, centred
		{ 0, 10000, 0, { 2500, 7500 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.xMin << " to " << c.xMax << " at " << c.overlap << " %");
		// The edges take precedence over the 1 × 1 count given beside them: the second case still
		// gets four columns. Equal y edges leave a height of zero, which makes a single row.
		Plan plan =
			gridPlan({ 1, 1, std::nullopt, Plan::Edges{ c.xMin, c.xMax, 1000, 1000 }, c.overlap, false });
		auto report = PlanValidator::validate(plan, station());
		ASSERT_TRUE(report.isValid()) << describe(report);
		ASSERT_EQ(report.positions.size(), c.centres.size());
		for (std::size_t i = 0; i < c.centres.size(); ++i)
			EXPECT_NEAR(report.positions[i].x, c.centres[i], 1e-3) << i;
		// A lone tile is centred and may reach past both edges, as 100 to 3100 gives 1600 ± 2500,
		// so only grids of several tiles must end on the edges.
		if (c.centres.size() > 1) {
			EXPECT_DOUBLE_EQ(report.positions.front().x - 2500, c.xMin);
			EXPECT_DOUBLE_EQ(report.positions.back().x + 2500, c.xMax);
			// The first two tiles stand for all gaps, as the centres were compared above. The 1e-9
			// only absorbs rounding where the pitch is exactly the largest allowed.
			const double pitch = report.positions[1].x - report.positions[0].x;
			EXPECT_LE(pitch, 5000 * (1 - c.overlap / 100) + 1e-9);
		}
	}
}

// Three rows of two columns. With snake every second row runs backwards, which saves the 4000 µm
// return along x; without it each row starts again at the low x.
TEST(PlanValidator, GridRowsRunAlongYAndSnake)
{
	for (bool snake : { true, false }) {
		SCOPED_TRACE(snake);
		Plan plan = gridPlan({ 3, 2, StagePoint{ 50000, 40000 }, std::nullopt, 20, snake });
		auto report = PlanValidator::validate(plan, station());
		ASSERT_TRUE(report.isValid()) << describe(report);
		std::vector<std::pair<double, double>> visited;
		for (const auto &tile : report.positions)
			visited.emplace_back(tile.x, tile.y);
		// Pitches 4000 along x and 2000 along y, around the centre.
		const std::vector<std::pair<double, double>> expected =
			snake ? std::vector<std::pair<double, double>>{ { 48000, 38000 }, { 52000, 38000 }, { 52000, 40000 }, { 48000, 40000 }, { 48000, 42000 }, { 52000, 42000 } }
			      : std::vector<std::pair<double, double>>{ { 48000, 38000 }, { 52000, 38000 }, { 48000, 40000 }, { 52000, 40000 }, { 48000, 42000 }, { 52000, 42000 } };
		EXPECT_EQ(visited, expected);
		// A name tells the tile's place in the grid, not its turn in the visit. The third tile
		// visited is at x 52000 when snaking, hence column 1.
		EXPECT_EQ(report.positions[2].name, snake ? "r1c1" : "r1c0");
	}
}

// With neither centre nor edges the grid lies around the stage's current position, so the current
// x and y are set well inside the limits first.
TEST(PlanValidator, GridFollowsTheCameraTurnAndTheNarrowestZoom)
{
	StationFigures figures = station();
	figures.cameraQuarterTurned = true;
	figures.x.current = 50000;
	figures.y.current = 40000;
	Plan plan = gridPlan({ 1, 2, std::nullopt, std::nullopt, 0, true });
	// 520 is the 5 mm row, 1615 the 40 mm one: the grid is laid out for 5 mm.
	plan.zoomPositions = { 1615, zoom5mm };
	auto report = PlanValidator::validate(plan, figures);
	ASSERT_TRUE(report.isValid()) << describe(report);
	ASSERT_EQ(report.positions.size(), 2u);
	// Turned, the frame's 2500 µm height runs along x.
	EXPECT_DOUBLE_EQ(report.positions[1].x - report.positions[0].x, 2500);
	// A single row has no offset along y, so it lies exactly on the current position.
	EXPECT_DOUBLE_EQ(report.positions[0].y, 40000);
}

// Both ends of a table belong to it: 40 and 1615 pass for the x4 lens, 39 and 1616 do not. The
// range depends on the lens as well as the model, since 1616 passes with x10.
TEST(PlanValidator, ZoomMustBeInTheModelsTable)
{
	struct Case {
		RZDevice::Model model;
		RZDevice::LensType lens;
		std::int64_t zoom;
		bool valid;
	};
	const Case cases[] = {
		{ RZDevice::Model::RZ31, RZDevice::LensType::x4, 40, true },
		{ RZDevice::Model::RZ31, RZDevice::LensType::x4, 1615, true },
		{ RZDevice::Model::RZ31, RZDevice::LensType::x4, 39, false },
		{ RZDevice::Model::RZ31, RZDevice::LensType::x4, 1616, false },
		{ RZDevice::Model::RZ31, RZDevice::LensType::x10, 1616, true },
		{ RZDevice::Model::RZ31, RZDevice::LensType::fl, 520, false },
		{ RZDevice::Model::RZ33, RZDevice::LensType::x4, 520, false },
		{ RZDevice::Model::RZ47, RZDevice::LensType::flc, 1904, true },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
			     << RZDevice::name(c.model) << " " << RZDevice::name(c.lens) << " " << c.zoom);
		StationFigures figures = station();
		figures.model = c.model;
		figures.lensType = c.lens;
		// The plan has no grid, so a model without a table for its lens yields just the zoom
		// problem and no noFieldOfView beside it.
		Plan plan;
		plan.zoomPositions = { c.zoom };
		auto report = PlanValidator::validate(plan, figures);
		EXPECT_EQ(report.isValid(), c.valid) << describe(report);
		if (!c.valid) {
			EXPECT_EQ(kinds(report), std::vector<Kind>{ Kind::zoomNotInModel });
		}
	}
}

// Without a field of view the grid has no pitch, hence no tile positions and nothing to base an
// estimate on.
TEST(PlanValidator, AGridWithoutAnOpticsTableHasNoFieldOfView)
{
	StationFigures figures = station();
	figures.model = RZDevice::Model::RZ33;
	auto report = PlanValidator::validate(gridPlan({ 2, 2, std::nullopt, std::nullopt, 10, true }), figures);
	EXPECT_EQ(kinds(report), std::vector<Kind>{ Kind::noFieldOfView });
	EXPECT_FALSE(report.estimate);
}

// Limits are checked for the whole focus stack, not just for the position's own z. The planes from
// -20 to 20 around z 10 run from -10 to 30, and the lens begins at 0. A position without a z
// raises no problem here, as the lens stands at 2500.
TEST(PlanValidator, PositionsTilesAndPlanesBeyondTheStageAreNamed)
{
	Plan listed;
	listed.positions = std::vector<Plan::Position>{ { "inside", 1000, 1000, std::nullopt },
							{ "east", 100001, 1000, std::nullopt },
							{ "low", 1000, 1000, 10 } };
	listed.focus = Plan::FocusSteps{ QD640Axis::lens, -20, 20, 10 };
	auto report = PlanValidator::validate(listed, station());
	ASSERT_EQ(report.problems.size(), 2u) << describe(report);
	EXPECT_EQ(report.problems[0].kind, Kind::beyondStageLimits);
	EXPECT_EQ(report.problems[0].path, "/positions/1");
	EXPECT_NE(report.problems[0].reason.find("x 100001 µm"), std::string::npos) << report.problems[0].reason;
	EXPECT_EQ(report.problems[1].path, "/positions/2/z");
	EXPECT_NE(report.problems[1].reason.find("from -10 to 30 µm"), std::string::npos) << report.problems[1].reason;

	// Tiles are checked where the grid puts them: edges at 0 keep every centre inside.
	auto inside = PlanValidator::validate(
		gridPlan({ 1, 1, std::nullopt, Plan::Edges{ 0, 20000, 0, 5000 }, 10, true }), station());
	EXPECT_TRUE(inside.isValid()) << describe(inside);
	// At 10 % overlap the columns lie 4500 µm apart, at x -3500, 1000 and 5500. Only the first
	// column is off the stage, which makes one problem for each of the three rows.
	auto beyond = PlanValidator::validate(gridPlan({ 3, 3, StagePoint{ 1000, 40000 }, std::nullopt, 10, true }),
					      station());
	EXPECT_EQ(kinds(beyond), std::vector<Kind>(3, Kind::beyondStageLimits)) << describe(beyond);
}

TEST(PlanValidator, TimePointsLongerThanTheirIntervalAreRefused)
{
	// Five tiles 4500 µm apart at 10 mm/s with 0.2 s settles, and a frame of 0.1 s each: the first
	// time point starts on the first tile, every later one comes back 18 mm first.
	Plan plan = gridPlan({ 1, 5, StagePoint{ 20000, 40000 }, std::nullopt, 10, true });
	StationFigures figures = station();
	// The first tile is at 20000 − 2 × 4500 = 11000, so the first time point needs no move to
	// reach it.
	figures.x.current = 11000;
	figures.y.current = 40000;
	// This is a later time point, the longest kind: 0.1 + 4 × 0.75 + 1.8 + 0.2 = 5.1 s. The way
	// back counts because the interval must hold for every time point, not only the first.
	const double timePoint = 0.1 + 4 * (0.45 + 0.2 + 0.1) + 1.8 + 0.2;
	for (double interval : { 6.0, timePoint - 0.01 }) {
		SCOPED_TRACE(interval);
		plan.time = Plan::TimePoints{ interval, 3, std::nullopt };
		auto report = PlanValidator::validate(plan, figures);
		// An interval that is too short still gets an estimate, so the needed duration can be read
		// from a refused plan.
		ASSERT_TRUE(report.estimate);
		EXPECT_NEAR(report.estimate->timePointDuration, timePoint, 1e-9);
		if (interval > timePoint) {
			EXPECT_TRUE(report.isValid()) << describe(report);
			// Slots from the fixed start: the last begins at 2 × interval.
			EXPECT_NEAR(report.estimate->totalDuration, 2 * interval + timePoint, 1e-9);
		} else {
			EXPECT_EQ(kinds(report), std::vector<Kind>{ Kind::intervalTooShort });
			EXPECT_EQ(report.problems[0].path, "/time/interval");
			EXPECT_NE(report.problems[0].reason.find("takes up to 5.1 s"), std::string::npos)
				<< report.problems[0].reason;
		}
	}
}

// Time points begin at multiples of the interval from the start, so the last of 600 begins at 599
// s and adds one frame of 0.1 s. The pixels alone take 600 × 6000000 bytes, and each plane adds
// its fixed overhead.
TEST(PlanValidator, EstimatesATimeLapseFromItsFixedStart)
{
	Plan plan;
	plan.time = Plan::TimePoints{ 1, 600, std::nullopt };
	auto report = PlanValidator::validate(plan, station());
	ASSERT_TRUE(report.isValid()) << describe(report);
	ASSERT_TRUE(report.estimate);
	EXPECT_EQ(report.estimate->frames, 600);
	EXPECT_NEAR(report.estimate->totalDuration, 599 + 0.1, 1e-9);
	EXPECT_EQ(report.estimate->diskBytes, 600u * (2000u * 1000u * 3u + PlanValidator::planeOverheadBytes));
}

TEST(PlanValidator, EstimatesEveryMoveInTheAxisOrder)
{
	// Two positions 10 mm apart, two zoom positions 100 apart, three planes 10 µm apart.
	Plan plan;
	plan.positions = std::vector<Plan::Position>{ { "a", 0, 0, std::nullopt }, { "b", 10000, 0, std::nullopt } };
	plan.zoomPositions = { zoom5mm, zoom5mm + 100 };
	plan.focus = Plan::FocusSteps{ QD640Axis::lens, -10, 10, 10 };
	plan.microscopeFocus = Plan::MicroscopeFocus::once;
	StationFigures figures = station();
	figures.autofocusTime = 2;
	// A move costs distance over speed plus the settle time: 10000 µm at 10000 µm/s is 1 s and 0.2
	// s to settle. The first position and first zoom are where the station already stands, so
	// neither costs a move at the start.
	const double xyMove = 1 + 0.2, zoomMove = 0.1 + 0.5, plane = 0.01 + 0.05, frame = 0.1;
	// Outer position, then zoom, then focus: each position is focused once, the zoom goes out and
	// back once per position, and the stack runs up at the first zoom and up again at the second.
	const double firstPlane = 0.01 + 0.05; // from 2500 to 2490
	const double stack = 2 * plane + 3 * frame;
	const double back = 0.02 + 0.05; // from the top of the stack to its bottom
	const double perPosition = 2 + stack + zoomMove + back + stack;
	// The second position begins with the zoom and lens going back to their first values. In all
	// 0.06 + 3.51 + 1.2 + 0.67 + 3.51 = 8.95 s.
	const double expected = firstPlane + perPosition + xyMove + (zoomMove + back) + perPosition;
	auto report = PlanValidator::validate(plan, figures);
	ASSERT_TRUE(report.isValid()) << describe(report);
	ASSERT_TRUE(report.estimate);
	EXPECT_EQ(report.estimate->frames, 12);
	EXPECT_NEAR(report.estimate->totalDuration, expected, 1e-9);
}

// The distance between these two zoom positions does not fit a signed 64-bit integer, so it must
// not be computed by plain integer subtraction. Each position is reported by itself, and the
// estimate is still made.
TEST(PlanValidator, ZoomPositionsFarApartStillHaveAnEstimate)
{
	Plan plan;
	plan.zoomPositions = { std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max() };
	auto report = PlanValidator::validate(plan, station());
	EXPECT_EQ(kinds(report), std::vector<Kind>(2, Kind::zoomNotInModel)) << describe(report);
	ASSERT_TRUE(report.estimate);
	EXPECT_TRUE(std::isfinite(report.estimate->totalDuration));
}

// Merging needs a focus stack and stitching needs a grid. A repeated step is refused at its second
// place, so the path points at the copy and not at the first.
TEST(PlanValidator, StepsAfterwardsNeedWhatTheyWorkOn)
{
	using Step = Plan::AfterwardsStep;
	struct Case {
		bool grid, focus;
		std::vector<Step> steps;
		std::vector<std::string> failingPaths;
	};
	const Case cases[] = {
		{ true, true, { Step::mergeStack, Step::stitchGrid }, {} },
		{ false, true, { Step::mergeStack, Step::stitchGrid }, { "/afterwards/1" } },
		{ true, false, { Step::mergeStack, Step::stitchGrid }, { "/afterwards/0" } },
		{ true, true, { Step::stitchGrid, Step::stitchGrid }, { "/afterwards/1" } },
	};
	for (const Case &c : cases) {
		Plan plan;
		if (c.grid)
			plan.positions = Plan::Grid{ 2, 2, std::nullopt, std::nullopt, 10, true };
		if (c.focus)
			plan.focus = Plan::FocusSteps{ QD640Axis::lens, -10, 10, 10 };
		plan.afterwards = c.steps;
		std::vector<std::string> paths;
		// Other problems are filtered out, which keeps the cases to the rules on the steps alone.
		for (const auto &problem : PlanValidator::validate(plan, station()).problems)
			if (problem.path.starts_with("/afterwards"))
				paths.push_back(problem.path);
		EXPECT_EQ(paths, c.failingPaths);
	}
}

TEST(PlanValidator, APerPositionAutofocusCountsInTheEstimate)
{
	Plan plan;
	// Both positions share the same coordinates, so the difference between the two estimates is
	// the autofocus time alone, once per position.
	plan.positions = std::vector<Plan::Position>{ { "a", 1000, 1000, {} }, { "b", 1000, 1000, {} } };
	const auto without = PlanValidator::validate(plan, station()).estimate->totalDuration;
	plan.autofocus = Plan::Autofocus::perPosition;
	const auto with = PlanValidator::validate(plan, station()).estimate->totalDuration;
	EXPECT_NEAR(with - without, 2 * station().autofocusTime, 1e-9);
}

// Each part of the plan is broken in its own way, and validation must go on after the first
// problem. The axis order names time twice and leaves out the positions.
TEST(PlanValidator, EveryProblemIsReportedAtOnce)
{
	Plan plan;
	plan.time = Plan::TimePoints{ 0, 0, std::nullopt };
	plan.positions = Plan::Grid{ 0, 3, std::nullopt, std::nullopt, 100, true };
	plan.focus = Plan::FocusSteps{ QD640Axis::tune, 10, -10, 0 };
	plan.zoomPositions = { 9000 };
	plan.axisOrder = { Plan::Axis::time, Plan::Axis::time, Plan::Axis::zoom, Plan::Axis::focus };
	auto report = PlanValidator::validate(plan, station());
	std::vector<std::string> paths;
	for (const auto &problem : report.problems)
		paths.push_back(problem.path);
	// Sorting frees the test from the order in which the validator checks the parts.
	std::ranges::sort(paths);
	// The parentheses around the vector are needed: the preprocessor would otherwise split the
	// macro's arguments at the commas inside the braces.
	EXPECT_EQ(paths, (std::vector<std::string>{ "/axisOrder", "/focus/drive", "/focus/step", "/grid",
						    "/grid/overlap", "/time/count", "/time/interval", "/zoom/0" }))
		<< describe(report);
	EXPECT_FALSE(report.estimate);
}

// With fields of 5000 × 2500 µm at 50 % overlap the area needs about 400000 × 800000 tiles. The
// count must be refused from arithmetic, since listing 3.2e11 positions would exhaust memory and
// time.
TEST(PlanValidator, OversizedPlansAreRefusedWithoutSteppingThroughThem)
{
	Plan plan;
	plan.time = Plan::TimePoints{ 1e-3, std::nullopt, 1e12 };
	plan.positions = Plan::Grid{ 1, 1, std::nullopt, Plan::Edges{ 0, 1e9, 0, 1e9 }, 50, true };
	auto report = PlanValidator::validate(plan, station());
	const std::vector<Kind> found = kinds(report);
	// Other kinds may be reported beside tooLarge, so the test searches for it instead of
	// comparing the whole list.
	EXPECT_NE(std::ranges::find(found, Kind::tooLarge), found.end()) << describe(report);
	EXPECT_FALSE(report.estimate);
}

// The worked example of docs/acquisition.md, with the station it describes.
TEST(PlanValidator, TheDocumentedGridExampleComesOutAsDocumented)
{
	// KX_PLAN_EXAMPLES must be defined by the build as a string literal naming a directory.
	std::ifstream stream(std::string(KX_PLAN_EXAMPLES) + "/grid-edges.json");
	std::stringstream text;
	text << stream.rdbuf();
	auto plan = Plan::fromJson(text.str());
	ASSERT_TRUE(plan.has_value()) << plan.error().description();
	StationFigures figures;
	figures.model = RZDevice::Model::RZ47;
	figures.lensType = RZDevice::LensType::x4;
	figures.zoomPosition = 1256;
	figures.x = { 0, 100000, 5000, 0.1, 0 };
	figures.y = { 0, 80000, 5000, 0.1, 0 };
	figures.focusDrives[QD640Axis::lens] = { 0, 10000, 500, 0.05, 5000 };
	figures.frameWidth = 1920;
	figures.frameHeight = 1080;
	figures.frameInterval = 1.0 / 30;
	figures.bytesPerPixel = 3;
	auto report = PlanValidator::validate(*plan, figures);
	ASSERT_TRUE(report.isValid()) << describe(report);
	// Listed in the order of the visit, with the middle row running backwards. The figures are
	// rounded to a tenth of a micrometre, hence the tolerance of 0.05 below.
	const std::vector<std::tuple<std::string, double, double>> expected{
		{ "r0c0", 12500, 6406.3 },
		{ "r0c1", 16500, 6406.3 },
		{ "r1c1", 16500, 8000 },
		{ "r1c0", 12500, 8000 },
		{ "r2c0", 12500, 9593.7 },
		{ "r2c1", 16500, 9593.7 },
	};
	ASSERT_EQ(report.positions.size(), expected.size());
	for (std::size_t i = 0; i < expected.size(); ++i) {
		EXPECT_EQ(report.positions[i].name, std::get<0>(expected[i]));
		EXPECT_NEAR(report.positions[i].x, std::get<1>(expected[i]), 0.05);
		EXPECT_NEAR(report.positions[i].y, std::get<2>(expected[i]), 0.05);
	}
	ASSERT_TRUE(report.estimate);
	EXPECT_EQ(report.estimate->timePoints, 13);
	// 13 time points × 6 tiles leave 5 images for each tile.
	EXPECT_EQ(report.estimate->frames, 390);
	// The first time point has the longest approach: from x 0 to 12500 at 5000 µm/s takes 2.5 s,
	// while a later one comes back only 4000 µm along x from the last tile.
	EXPECT_NEAR(report.estimate->timePointDuration, 10.5, 0.05);
	EXPECT_NEAR(report.estimate->totalDuration, 3609, 0.5);
	EXPECT_NEAR(static_cast<double>(report.estimate->diskBytes), 2.43e9, 0.005e9);
}
