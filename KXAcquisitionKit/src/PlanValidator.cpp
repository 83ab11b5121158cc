/*
 * Checks an acquisition plan against the figures of one station and, when its size is known and
 * allowed, estimates how long the run takes and how much data it makes. Validation::run() calls
 * the checks in a fixed order, because later ones use what earlier ones leave behind:
 * layOutPositions() fills report_.positions, and checkFocus() fills offsets_ for
 * checkStageLimits() and estimate(). A problem is added to the report and the checks go on, so one
 * pass gathers problems from all parts of the plan. Checks that leave a count unknown clear
 * sizesKnown_, which withholds the estimate.
 */
#include <KXAcquisitionKit/PlanValidator.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <span>
#include <string_view>
#include <type_traits>

namespace KXAcquisitionKit {

namespace {

using Plan = AcquisitionPlan;
using Axis = Plan::Axis;
using Problem = PlanValidator::Problem;
using Kind = Problem::Kind;
using KXDeviceKit::QD640Axis;
using KXDeviceKit::RZDevice;

/// Numbers as a person reads them: no trailing zeros, at most three decimals.
std::string show(double value)
{
	char buffer[64];
	std::snprintf(buffer, sizeof buffer, "%.3f", value);
	std::string text = buffer;
	// The zeros go first and then a bare point: 2.500 becomes 2.5, and 100.000 becomes "100." and
	// then 100. The point stops the erasing, so the zeros of 100 itself stay.
	text.erase(text.find_last_not_of('0') + 1);
	if (text.back() == '.')
		text.pop_back();
	// A small negative such as -0.0001 is printed as -0.000 and trimmed to -0, which is shown as
	// 0.
	return text == "-0" ? "0" : text;
}

/// Reasons put together from texts and numbers; counts in full, lengths and times by show().
template<typename... Pieces>
std::string say(const Pieces &...pieces)
{
	std::string text;
	// Decay turns a literal's char array into a pointer, which then takes the string_view branch.
	// A char or bool would count as integral and come out as a number.
	auto append = [&](const auto &piece) {
		using Piece = std::decay_t<decltype(piece)>;
		if constexpr (std::is_integral_v<Piece>)
			text += std::to_string(piece);
		else if constexpr (std::is_floating_point_v<Piece>)
			text += show(piece);
		else
			text += std::string_view(piece);
	};
	(append(pieces), ...);
	return text;
}

/// How many tiles `width` wide cover [low, high] with at least `overlap` (a fraction) between
/// neighbours; a double, so that no area overflows the count. An area narrower than a tile takes one.
double tilesOverEdges(double low, double high, double width, double overlap)
{
	const double span = high - low;
	// The first tile covers one width and each further one adds width × (1 - overlap). From 0 to
	// 280 with tiles 100 wide and an overlap of 0.1, that is 180 / 90 = 2 further tiles, 3 in all.
	if (!(span > width))
		return 1;
	// A millionth of a tile of slack, so that an area that fits exactly needs no extra tile.
	return std::ceil((span - width) / (width * (1 - overlap)) - 1e-6) + 1;
}

/// The centres of that many tiles, spread so that the outer tiles' edges lie on low and high; one
/// tile sits in the middle.
std::vector<double> centresOverEdges(double low, double high, double width, std::int64_t tiles)
{
	// Handled apart because the spread below divides by tiles - 1.
	if (tiles == 1)
		return { (low + high) / 2 };
	std::vector<double> centres;
	// The tiles share the surplus as extra overlap. From 0 to 250 with 3 tiles 100 wide, the
	// spread is 150 / 2 = 75 and the centres are 50, 125 and 200. The last centre is taken from
	// high itself, so rounding in the sum cannot shift the outer edge.
	const double spread = (high - low - width) / static_cast<double>(tiles - 1);
	for (std::int64_t i = 0; i < tiles; ++i)
		centres.push_back(i + 1 == tiles ? high - width / 2
						 : low + width / 2 + static_cast<double>(i) * spread);
	return centres;
}

// Lays tiles out at the exact overlap, evenly about the centre. With an even count no tile sits on
// the centre: 4 tiles 100 wide at an overlap of 0.1 around 0 lie at -135, -45, 45 and 135.
std::vector<double> centresAround(double centre, std::int64_t tiles, double width, double overlap)
{
	const double pitch = width * (1 - overlap);
	std::vector<double> centres;
	for (std::int64_t i = 0; i < tiles; ++i)
		centres.push_back(centre + (static_cast<double>(i) - static_cast<double>(tiles - 1) / 2) * pitch);
	return centres;
}

/// The checks of one plan on one station, gathering every problem.
class Validation
{
public:
	// Plan and station are held by reference and must outlive this object.
	Validation(const Plan &plan, const StationFigures &station) : plan_(plan), station_(station) {}

	PlanValidator::Report run()
	{
		// The order matters from layOutPositions() on: the focus check looks for z values in the
		// laid-out positions, and the stage limits need both the positions and the plane offsets.
		checkStation();
		checkAxisOrder();
		const std::int64_t timePoints = checkTime();
		checkZoom();
		layOutPositions();
		const std::int64_t planes = checkFocus();
		checkStageLimits(planes);
		checkSteps();

		// Without positions the run stays where the stage is, which counts as one position. A grid
		// that could not be laid out gives 0 here.
		const std::int64_t positions =
			std::holds_alternative<std::monostate>(plan_.positions) ? 1 : std::ssize(report_.positions);
		const std::int64_t zooms = std::max<std::int64_t>(1, std::ssize(plan_.zoomPositions));
		// Multiplied as doubles, since four large 64-bit counts could overflow an integer. The
		// limit also bounds estimate(), which steps through the frames one by one.
		const double frames = static_cast<double>(timePoints) * static_cast<double>(positions) *
				      static_cast<double>(zooms) * static_cast<double>(planes);
		if (frames > static_cast<double>(PlanValidator::maximumFrames))
			add(Kind::tooLarge, "",
			    say("the plan takes ", show(frames), " frames, more than the ",
				PlanValidator::maximumFrames, " of one run"));
		else if (sizesKnown_ && timePoints > 0 && positions > 0 && planes > 0)
			estimate(timePoints, positions, zooms, planes);
		// The report is moved out, so run() can be called once per object.
		return std::move(report_);
	}

private:
	// The path points into the plan's JSON, such as /zoom/2. It is empty when the problem lies
	// with the station or with the run as a whole.
	void add(Kind kind, std::string path, std::string reason)
	{
		report_.problems.push_back({ kind, std::move(path), std::move(reason) });
	}

	void checkDrive(const StationFigures::Drive &drive, std::string_view name)
	{
		// The comparisons are negated so that NaN, which fails each of them, is reported too.
		// estimate() divides by the speed, so a speed of 0 must not reach it.
		if (!(drive.speed > 0) || !std::isfinite(drive.speed) || !(drive.settleTime >= 0) ||
		    !(drive.minimum <= drive.maximum)) {
			add(Kind::invalidValue, "",
			    say("the station's ", name,
				" drive needs a speed above 0, a settle time of 0 or more and a minimum no larger than "
				"its maximum"));
			sizesKnown_ = false;
		}
	}

	void checkStation()
	{
		checkDrive(station_.x, "x");
		checkDrive(station_.y, "y");
		for (const auto &[axis, drive] : station_.focusDrives)
			checkDrive(drive, KXDeviceKit::toString(axis));
		// Negated comparisons catch NaN here as well; the frame's width and height are compared
		// directly.
		if (!(station_.zoomSpeed > 0) || !(station_.zoomSettleTime >= 0) || !(station_.frameInterval >= 0) ||
		    !(station_.autofocusTime >= 0) || !(station_.fieldOfViewFactor > 0) ||
		    !(station_.bytesPerPixel >= 0) || station_.frameWidth < 0 || station_.frameHeight < 0) {
			add(Kind::invalidValue, "",
			    "the station's zoom speed and field-of-view factor must be above 0, and its times, frame "
			    "size and bytes per pixel 0 or more");
			sizesKnown_ = false;
		}
	}

	void checkAxisOrder()
	{
		// A sorted copy equals allAxes only if each axis is there once, provided allAxes itself is
		// in ascending order. estimate() nests one loop per entry, so a repeated axis would loop
		// inside itself and a missing one would stay at its first index.
		auto order = plan_.axisOrder;
		std::ranges::sort(order);
		if (!std::ranges::equal(order, Plan::allAxes)) {
			add(Kind::invalidValue, "/axisOrder", "must name each of time, position, zoom and focus once");
			sizesKnown_ = false;
		}
	}

	std::int64_t checkTime()
	{
		// No time points means a single pass.
		if (!plan_.time)
			return 1;
		const Plan::TimePoints &time = *plan_.time;
		bool sound = true;
		if (!std::isfinite(time.interval) || time.interval <= 0) {
			add(Kind::invalidValue, "/time/interval", "must be above 0 seconds");
			sound = false;
		}
		// True when both are set and when neither is, as in readTime(); a plan built in code has
		// not been through that check.
		if (time.count.has_value() == time.duration.has_value()) {
			add(Kind::invalidValue, "/time", "needs either a count or a duration");
			sound = false;
		}
		if (time.count && *time.count < 1) {
			add(Kind::invalidValue, "/time/count", "must be 1 or more");
			sound = false;
		}
		if (time.duration && !(*time.duration >= 0 && std::isfinite(*time.duration))) {
			add(Kind::invalidValue, "/time/duration", "must be 0 seconds or more");
			sound = false;
		}
		if (!sound)
			sizesKnown_ = false;
		// resolvedCount() is asked only about sound values. The 0 stands for an unknown count and
		// makes the frame product in run() 0.
		return sound ? time.resolvedCount() : 0;
	}

	/// The application's steps need what they work on: a stack to merge, a grid to stitch.
	void checkSteps()
	{
		for (std::size_t i = 0; i < plan_.afterwards.size(); ++i) {
			const Plan::AfterwardsStep step = plan_.afterwards[i];
			const std::string path = say("/afterwards/", i);
			// Only the entries before i are searched, so the first mention passes and the repeat
			// is reported. Each step gets at most one problem, and none of them withholds the
			// estimate, because these steps do not change the number of frames.
			if (std::find(plan_.afterwards.begin(), plan_.afterwards.begin() + std::ptrdiff_t(i), step) !=
			    plan_.afterwards.begin() + std::ptrdiff_t(i))
				add(Kind::invalidValue, path, "names a step twice");
			else if (step == Plan::AfterwardsStep::mergeStack && !plan_.focus)
				add(Kind::invalidValue, path, "merge-stack needs focus steps to merge");
			else if (step == Plan::AfterwardsStep::stitchGrid && !std::holds_alternative<Plan::Grid>(plan_.positions))
				add(Kind::invalidValue, path, "stitch-grid needs a grid to stitch");
		}
	}

	void checkZoom()
	{
		auto table = RZDevice::fovTable(station_.model, station_.lensType);
		if (!table) {
			// A missing table matters here only if the plan chooses zoom positions; a grid reports
			// it separately in layOutGrid().
			if (!plan_.zoomPositions.empty())
				add(Kind::zoomNotInModel, "/zoom",
				    say("the ", RZDevice::description(station_.model), " has no optics table for its ",
					RZDevice::name(station_.lensType),
					" lens, so it has no zoom positions to choose"));
			return;
		}
		// Taking the ends as lowest and highest relies on the table being sorted by position. A
		// position between two entries is accepted.
		const std::int64_t lowest = table->front().position;
		const std::int64_t highest = table->back().position;
		for (std::size_t i = 0; i < plan_.zoomPositions.size(); ++i) {
			const std::int64_t position = plan_.zoomPositions[i];
			if (position < lowest || position > highest)
				add(Kind::zoomNotInModel, say("/zoom/", i),
				    say("zoom position ", position, " is outside the ",
					RZDevice::description(station_.model), " ", RZDevice::name(station_.lensType),
					" lens's range, ", lowest, " to ", highest));
		}
	}

	/// The narrowest field among the plan's zoom positions, so that the grid keeps its overlap at
	/// every one of them.
	std::optional<StagePoint> gridFieldOfView() const
	{
		std::vector<std::int64_t> zooms = plan_.zoomPositions;
		// A plan that chooses no zoom is laid out for the zoom the station has now.
		if (zooms.empty())
			zooms.push_back(station_.zoomPosition);
		std::optional<StagePoint> narrowest;
		for (std::int64_t zoom : zooms) {
			auto field = station_.fieldOfView(zoom);
			// Fields are compared by area, so 200 × 150 wins over 400 × 300. Zooms without a known
			// field are skipped; if none has one, the result is empty and layOutGrid() reports it.
			if (field && (!narrowest || field->x * field->y < narrowest->x * narrowest->y))
				narrowest = field;
		}
		return narrowest;
	}

	void layOutPositions()
	{
		if (const auto *list = std::get_if<std::vector<Plan::Position>>(&plan_.positions)) {
			// The whole list is copied, faulty entries included, so that an index into the
			// report's positions is also an index into the plan's.
			report_.positions = *list;
			for (std::size_t i = 0; i < list->size(); ++i)
				if (!std::isfinite((*list)[i].x) || !std::isfinite((*list)[i].y) ||
				    ((*list)[i].z && !std::isfinite(*(*list)[i].z)))
					add(Kind::invalidValue, say("/positions/", i), "must have finite coordinates");
			if (list->empty()) {
				add(Kind::invalidValue, "/positions", "must list at least one position");
				sizesKnown_ = false;
			}
			return;
		}
		const auto *grid = std::get_if<Plan::Grid>(&plan_.positions);
		// Neither a list nor a grid: the report's positions stay empty, which the callers read as
		// the stage's present place.
		if (!grid)
			return;
		if (!layOutGrid(*grid))
			sizesKnown_ = false;
	}

	bool layOutGrid(const Plan::Grid &grid)
	{
		// Problems with the values are collected here before giving up, so that a bad overlap and
		// a bad centre appear in the same report.
		bool sound = true;
		if (!(grid.overlapPercent >= 0 && grid.overlapPercent < 100)) {
			add(Kind::invalidValue, "/grid/overlap", "must be 0 % or more and under 100 %");
			sound = false;
		}
		if (grid.edges) {
			const Plan::Edges &edges = *grid.edges;
			if (!(edges.xMin <= edges.xMax && edges.yMin <= edges.yMax) || !std::isfinite(edges.xMin) ||
			    !std::isfinite(edges.xMax) || !std::isfinite(edges.yMin) || !std::isfinite(edges.yMax)) {
				add(Kind::invalidValue, "/grid/edges", "needs xMin ≤ xMax and yMin ≤ yMax");
				sound = false;
			}
		} else {
			// The product is formed in doubles, so that huge row and column counts cannot overflow
			// before they are compared.
			if (grid.rows < 1 || grid.columns < 1) {
				add(Kind::invalidValue, "/grid", "needs 1 row and 1 column or more");
				sound = false;
			} else if (static_cast<double>(grid.rows) * static_cast<double>(grid.columns) >
				   static_cast<double>(PlanValidator::maximumFrames)) {
				add(Kind::tooLarge, "/grid",
				    say("has ", grid.rows, " × ", grid.columns, " tiles, more than the ",
					PlanValidator::maximumFrames, " frames of one run"));
				sound = false;
			}
			if (grid.center && !(std::isfinite(grid.center->x) && std::isfinite(grid.center->y))) {
				add(Kind::invalidValue, "/grid/center", "must have finite coordinates");
				sound = false;
			}
		}
		// Asked even when the values are unsound, so that a missing field of view is reported
		// along with them.
		const auto field = gridFieldOfView();
		if (!field) {
			add(Kind::noFieldOfView, "/grid",
			    say("the ", RZDevice::description(station_.model), " with its ",
				RZDevice::name(station_.lensType),
				" lens has no optics table, so the field of view that lays the tiles out is unknown"));
			return false;
		}
		// From here on the overlap is under 100 %, so 1 - overlap, by which tilesOverEdges()
		// divides, is above 0.
		if (!sound)
			return false;

		const double overlap = grid.overlapPercent / 100;
		std::vector<double> columns;
		std::vector<double> rows;
		if (grid.edges) {
			const Plan::Edges &edges = *grid.edges;
			const double across = tilesOverEdges(edges.xMin, edges.xMax, field->x, overlap);
			const double down = tilesOverEdges(edges.yMin, edges.yMax, field->y, overlap);
			// The counts are compared while still doubles. Each is at least 1, so once the product
			// is within the limit both are too, and the casts to integers below are in range.
			if (across * down > static_cast<double>(PlanValidator::maximumFrames)) {
				add(Kind::tooLarge, "/grid/edges",
				    say("need ", down, " × ", across, " tiles, more than the ",
					PlanValidator::maximumFrames, " frames of one run"));
				return false;
			}
			columns = centresOverEdges(edges.xMin, edges.xMax, field->x, static_cast<std::int64_t>(across));
			rows = centresOverEdges(edges.yMin, edges.yMax, field->y, static_cast<std::int64_t>(down));
		} else {
			// A grid without a centre is laid out around the stage's current place.
			const StagePoint centre =
				grid.center.value_or(StagePoint{ station_.x.current, station_.y.current });
			columns = centresAround(centre.x, grid.columns, field->x, overlap);
			rows = centresAround(centre.y, grid.rows, field->y, overlap);
		}
		for (std::size_t row = 0; row < rows.size(); ++row)
			for (std::size_t i = 0; i < columns.size(); ++i) {
				// With snake, odd rows run backwards: of 3 columns, row 1 is visited as 2, 1, 0.
				// The name keeps the true column, so that row begins with r1c2. Rows and columns
				// count from 0.
				const std::size_t column = grid.snake && row % 2 == 1 ? columns.size() - 1 - i : i;
				report_.positions.push_back(
					{ say("r", row, "c", column), columns[column], rows[row], std::nullopt });
			}
		return true;
	}

	std::int64_t checkFocus()
	{
		// Without focus steps no drive is named that could take a z, so each position with one is
		// reported. The run still has one plane.
		if (!plan_.focus) {
			for (std::size_t i = 0; i < report_.positions.size(); ++i)
				if (report_.positions[i].z)
					add(Kind::invalidValue, say("/positions/", i, "/z"),
					    "a focus position needs focus steps, which name its drive (from 0 to 0 for "
					    "one "
					    "plane)");
			return 1;
		}
		const Plan::FocusSteps &focus = *plan_.focus;
		// An unknown drive leaves the number of planes known, so the check goes on. The focus
		// limits are then skipped, and the estimate counts no focus moves.
		if (!station_.focusDrives.contains(focus.drive))
			add(Kind::unknownDrive, "/focus/drive",
			    say("the station has no ", KXDeviceKit::toString(focus.drive), " drive figures"));
		if (!(std::isfinite(focus.step) && focus.step > 0)) {
			add(Kind::invalidValue, "/focus/step", "must be above 0 µm");
			sizesKnown_ = false;
			return 0;
		}
		if (!(std::isfinite(focus.from) && std::isfinite(focus.to) && focus.from <= focus.to)) {
			add(Kind::invalidValue, "/focus", "needs from ≤ to");
			sizesKnown_ = false;
			return 0;
		}
		// count() is reached only with a finite step above 0 and from ≤ to, where from may equal
		// to.
		const std::int64_t planes = focus.count();
		if (planes > PlanValidator::maximumFrames) {
			add(Kind::tooLarge, "/focus",
			    say("has ", planes, " planes, more than the ", PlanValidator::maximumFrames,
				" frames of one run"));
			sizesKnown_ = false;
			return 0;
		}
		// Filled only after the count has passed the limit, which bounds its size. The returns
		// above leave it empty, so its readers must test the number of planes or the drive first.
		offsets_ = focus.offsets();
		return planes;
	}

	void checkAxis(double value, const StationFigures::Drive &drive, std::string_view axis, const std::string &path,
		       const std::string &what)
	{
		// The limits themselves are allowed.
		if (value < drive.minimum || value > drive.maximum)
			add(Kind::beyondStageLimits, path,
			    say(what, " has ", axis, " ", show(value), " µm, beyond the stage's ", show(drive.minimum),
				" to ", show(drive.maximum), " µm"));
	}

	void checkStageLimits(std::int64_t planes)
	{
		const bool isGrid = std::holds_alternative<Plan::Grid>(plan_.positions);
		const StationFigures::Drive *focusDrive = nullptr;
		if (plan_.focus) {
			auto found = station_.focusDrives.find(plan_.focus->drive);
			if (found != station_.focusDrives.end())
				focusDrive = &found->second;
		}
		auto checkFocusAt = [&](std::optional<double> z, const std::string &path, const std::string &what) {
			// A drive without figures has no limits to compare with, and with no planes offsets_
			// is empty, so front() and back() must not be called.
			if (!focusDrive || planes < 1)
				return;
			// The offsets are relative to the position's own z or, without one, to where the drive
			// is now. A base of 100 with offsets from -5 to 5 is checked as 95 to 105. Using the
			// two ends relies on ascending offsets.
			const double base = z.value_or(focusDrive->current);
			const double lowest = base + offsets_.front();
			const double highest = base + offsets_.back();
			if (lowest < focusDrive->minimum || highest > focusDrive->maximum)
				add(Kind::beyondStageLimits, path,
				    say(what, " focuses from ", show(lowest), " to ", show(highest), " µm, beyond the ",
					KXDeviceKit::toString(plan_.focus->drive), " drive's ",
					show(focusDrive->minimum), " to ", show(focusDrive->maximum), " µm"));
		};
		if (std::holds_alternative<std::monostate>(plan_.positions)) {
			checkFocusAt(std::nullopt, "/focus", "the stage's focus");
			return;
		}
		for (std::size_t i = 0; i < report_.positions.size(); ++i) {
			const Plan::Position &position = report_.positions[i];
			// Tiles do not appear one by one in the plan's JSON, so their problems all carry the
			// grid's path and the reason names the tile.
			const std::string path = isGrid ? "/grid" : say("/positions/", i);
			const std::string what = isGrid			 ? say("tile ", position.name)
						 : position.name.empty() ? say("position ", i)
									 : say("position ", position.name);
			checkAxis(position.x, station_.x, "x", path, what);
			checkAxis(position.y, station_.y, "y", path, what);
			checkFocusAt(position.z, isGrid ? path : path + "/z", what);
		}
	}

	/// Steps through every frame in the plan's order with the devices' figures.
	void estimate(std::int64_t timePoints, std::int64_t positions, std::int64_t zooms, std::int64_t planes)
	{
		// Where the devices stand after the last frame. The clock is in seconds from the start of
		// the run. The position stays empty until the first frame, which makes that frame count as
		// a new position.
		struct State {
			double x, y, z, clock = 0;
			std::int64_t zoom;
			std::optional<std::int64_t> position;
		};
		const StationFigures::Drive *focusDrive = nullptr;
		if (plan_.focus && station_.focusDrives.contains(plan_.focus->drive))
			focusDrive = &station_.focusDrives.at(plan_.focus->drive);
		State state{ station_.x.current, station_.y.current, focusDrive ? focusDrive->current : 0, 0,
			     station_.zoomPosition, std::nullopt };
		const bool movesStage = !std::holds_alternative<std::monostate>(plan_.positions);
		const double interval = plan_.time ? plan_.time->interval : 0;
		// Indexed by the value of the axis, not by its place in axisOrder, so frame() finds its
		// indexes whatever the nesting.
		std::array<std::int64_t, 4> index{};
		auto slot = [](Axis axis) { return static_cast<std::size_t>(axis); };
		double longestTimePoint = 0;
		// The longest of the time points that run into the next one's slot; 0 when none does.
		double longestLate = 0;

		auto frame = [&] {
			const std::int64_t p = index[slot(Axis::position)];
			if (movesStage) {
				const Plan::Position &target = report_.positions[static_cast<std::size_t>(p)];
				const double dx = std::fabs(target.x - state.x);
				const double dy = std::fabs(target.y - state.y);
				// Both axes move at once, so the slower one decides: 2 s in x and 3 s in y take 3
				// s. Settling is also the longer of the two, counted only for an axis that moves.
				double move = std::max(dx / station_.x.speed, dy / station_.y.speed);
				double settle = std::max(dx > 0 ? station_.x.settleTime : 0,
							 dy > 0 ? station_.y.settleTime : 0);
				state.clock += move + settle;
				state.x = target.x;
				state.y = target.y;
			}
			// Autofocus time is charged whenever the position changes, the first frame included.
			// Two positions inside three time points cost 6 charges; with time innside each
			// position there are 2. If both modes are on, each change is charged twice.
			if (plan_.microscopeFocus == Plan::MicroscopeFocus::once && state.position != p)
				state.clock += station_.autofocusTime;
			if (plan_.autofocus == Plan::Autofocus::perPosition && state.position != p)
				state.clock += station_.autofocusTime;
			state.position = p;
			if (focusDrive) {
				const auto &target = movesStage ? report_.positions[static_cast<std::size_t>(p)].z
								: std::optional<double>();
				// Based on the drive's starting place and not on state.z, so that offsets do not
				// add up from frame to frame. Going back from the last plane to the first costs
				// time like any other move.
				const double z = target.value_or(focusDrive->current) +
						 offsets_[static_cast<std::size_t>(index[slot(Axis::focus)])];
				if (z != state.z)
					state.clock +=
						std::fabs(z - state.z) / focusDrive->speed + focusDrive->settleTime;
				state.z = z;
			}
			if (!plan_.zoomPositions.empty()) {
				const std::int64_t zoom =
					plan_.zoomPositions[static_cast<std::size_t>(index[slot(Axis::zoom)])];
				if (zoom != state.zoom)
					// In doubles: positions from outside may be far apart enough to overflow.
					state.clock +=
						std::fabs(static_cast<double>(zoom) - static_cast<double>(state.zoom)) /
							station_.zoomSpeed +
						station_.zoomSettleTime;
				state.zoom = zoom;
			}
			state.clock += station_.frameInterval;
		};

		// The order of the counts must match the values of Axis, since slot() indexes both this
		// array and index.
		const std::array<std::int64_t, 4> sizes{ timePoints, positions, zooms, planes };
		std::function<void(std::size_t)> loop = [&](std::size_t depth) {
			// One level per axis; at the bottom every index is set and one frame is taken.
			if (depth == plan_.axisOrder.size()) {
				frame();
				return;
			}
			const Axis axis = plan_.axisOrder[depth];
			const std::int64_t size = sizes[slot(axis)];
			// If time is not the outermost axis, its loop runs several times, and each run is a
			// series with a start of its own.
			const double seriesStart = state.clock;
			for (std::int64_t i = 0; i < size; ++i) {
				index[slot(axis)] = i;
				if (axis != Axis::time) {
					loop(depth + 1);
					continue;
				}
				// From the fixed start of the series, never from the end of the last time point.
				state.clock = std::max(state.clock, seriesStart + static_cast<double>(i) * interval);
				// With an interval of 10 s, time points of 4 s start at 0, 10 and 20, while points
				// of 12 s start at 0, 12 and 24. The waiting is not part of what a point took.
				const double start = state.clock;
				loop(depth + 1);
				const double took = state.clock - start;
				longestTimePoint = std::max(longestTimePoint, took);
				// The last time point has no next one to delay, so it cannot be late. The small
				// factor keeps rounding in the clock from reporting a point that just fills its
				// interval.
				if (i + 1 < size && took > interval * (1 + 1e-9))
					longestLate = std::max(longestLate, took);
			}
		};
		loop(0);

		if (longestLate > 0)
			add(Kind::intervalTooShort, "/time/interval",
			    say("a time point takes up to ", show(longestLate),
				" s with these devices, longer than the ", show(interval), " s interval"));
		// The integer product cannot overflow, because run() has already held the same product to
		// maximumFrames.
		const double frames = static_cast<double>(timePoints * positions * zooms * planes);
		const double planeBytes = static_cast<double>(station_.frameWidth) *
						  static_cast<double>(station_.frameHeight) * station_.bytesPerPixel +
					  static_cast<double>(PlanValidator::planeOverheadBytes);
		const double bytes = frames * planeBytes;
		// Casting a double beyond the 64-bit range is undefined, so sizes from 1.8e19 on, just
		// under 2^64, become the largest value.
		report_.estimate = PlanValidator::Estimate{
			timePoints,
			positions,
			zooms,
			planes,
			timePoints * positions * zooms * planes,
			longestTimePoint,
			state.clock,
			bytes >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(bytes),
		};
	}

	const Plan &plan_;
	const StationFigures &station_;
	PlanValidator::Report report_;
	// One focus offset per plane, in µm; empty unless checkFocus() accepted the plan's focus
	// steps.
	std::vector<double> offsets_;
	/// Whether every count is known, so that the run can be stepped through.
	bool sizesKnown_ = true;
};

} // namespace

/// Any thread.
PlanValidator::Report PlanValidator::validate(const AcquisitionPlan &plan, const StationFigures &station)
{
	return Validation(plan, station).run();
}

} // namespace KXAcquisitionKit
