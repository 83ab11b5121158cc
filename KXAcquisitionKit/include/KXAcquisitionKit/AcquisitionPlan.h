#pragma once

#include <KXAcquisitionKit/Export.h>

#include <KXDeviceKit/QD640Values.h>

#include <KXBase/Result.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace KXAcquisitionKit {

/// A point of the stage's x/y plane, in micrometres.
struct StagePoint {
	double x = 0;
	double y = 0;

	bool operator==(const StagePoint &) const = default;
};

/// What an acquisition does: its time points, stage positions, zoom positions and focus steps,
/// and the order in which it nests them. A plain value, usable on any thread. Lengths are in
/// micrometres and times in seconds throughout. Nothing here is checked against a station until
/// PlanValidator sees it.
struct KXACQUISITIONKIT_EXPORT AcquisitionPlan {
	/// A time-lapse: a time point every interval, from a fixed start, until count time points or
	/// duration seconds have passed. Give a count or a duration, not both.
	struct TimePoints {
		/// Seconds from the start of one time point to the start of the next.
		double interval = 1;
		std::optional<std::int64_t> count;
		/// Time points start at 0, interval, 2 × interval, ... up to and including duration.
		std::optional<double> duration;

		/// The number of time points: count, or floor(duration / interval) + 1; 0 when neither
		/// is given or the figures make no sense.
		std::int64_t resolvedCount() const;

		bool operator==(const TimePoints &) const = default;
	};

	/// One listed stage position; z, when given, is the position there of the focus steps' drive
	/// (so it needs focus steps), else the drive stays where it is.
	struct Position {
		std::string name;
		double x = 0;
		double y = 0;
		std::optional<double> z;

		bool operator==(const Position &) const = default;
	};

	/// The area a grid covers, given by its outer edges: the tiles' own edges meet them, so the
	/// first tile's left edge is xMin and the last tile's right edge is xMax.
	struct Edges {
		double xMin = 0;
		double xMax = 0;
		double yMin = 0;
		double yMax = 0;

		bool operator==(const Edges &) const = default;
	};

	/// Tiles of one field of view each, overlapping by overlapPercent of the field at the plan's
	/// zoom. Either rows × columns around a centre (the stage's position at the start when none is
	/// given), or the edges of an area, from which the rows and columns follow. Rows run along y,
	/// columns along x; row 0 is at the lowest y.
	struct Grid {
		std::int64_t rows = 1;
		std::int64_t columns = 1;
		std::optional<StagePoint> center;
		/// When given, rows, columns and center are derived from it.
		std::optional<Edges> edges;
		/// The least overlap of neighbouring tiles, in % of the field of view (0 to under 100).
		/// Tiles laid out over edges overlap by at least this, so that they end on the edges.
		double overlapPercent = 10;
		/// Odd rows run backwards, so that the stage never crosses the whole area between rows.
		bool snake = true;

		bool operator==(const Grid &) const = default;
	};

	/// A focus stack: planes from `from` to `to` (inclusive, relative to the position's focus) in
	/// `step`, moved by one of the stage's z drives.
	struct FocusSteps {
		/// sens, lens or tune: the drives that take a position.
		KXDeviceKit::QD640Axis drive = KXDeviceKit::QD640Axis::lens;
		double from = 0;
		double to = 0;
		double step = 1;

		/// The number of planes: floor((to − from) / step) + 1, a plane within a millionth of a
		/// step of `to` counting as on it; 0 when the figures make no sense.
		std::int64_t count() const;
		/// The relative positions of the planes, from `from` upwards: count() of them, so check
		/// that first for a plan from outside (the validator refuses more than it allows frames).
		std::vector<double> offsets() const;

		bool operator==(const FocusSteps &) const = default;
	};

	/// The microscope's own autofocus, which has no position to step.
	enum class MicroscopeFocus {
		/// Left as it is.
		none,
		/// One autofocus at every stage position before its first frame.
		once,
		/// Continuous autofocus for the whole run.
		automatic,
	};

	/// A step of the application's own that runs at every stage position before its first
	/// frame, after the stage has settled there (AcquisitionRunner::setAutofocusStep).
	enum class Autofocus {
		none,
		perPosition,
	};

	/// A step that runs once the last frame is saved, on the whole dataset
	/// (AcquisitionRunner::setAfterwardsStep).
	enum class AfterwardsStep {
		/// Each position's focus planes merged into one picture in focus.
		mergeStack,
		/// The grid's tiles stitched into one picture.
		stitchGrid,
	};

	/// The loops of an acquisition, outermost first in axisOrder.
	enum class Axis {
		time,
		position,
		zoom,
		focus
	};
	static constexpr std::array<Axis, 4> allAxes{ Axis::time, Axis::position, Axis::zoom, Axis::focus };
	/// "time", "position", "zoom", "focus".
	static std::string_view name(Axis axis);
	static std::optional<Axis> axisNamed(std::string_view name);
	/// "none", "once", "auto".
	static std::string_view name(MicroscopeFocus focus);
	static std::optional<MicroscopeFocus> microscopeFocusNamed(std::string_view name);
	/// "none", "per-position".
	static std::string_view name(Autofocus autofocus);
	static std::optional<Autofocus> autofocusNamed(std::string_view name);
	/// "merge-stack", "stitch-grid".
	static std::string_view name(AfterwardsStep step);
	static std::optional<AfterwardsStep> afterwardsStepNamed(std::string_view name);

	/// No time points: one.
	std::optional<TimePoints> time;
	/// No positions: the stage stays where it is.
	std::variant<std::monostate, std::vector<Position>, Grid> positions;
	/// Zoom motor positions (the microscope's position scale, 0–65535); none: the zoom stays.
	std::vector<std::int64_t> zoomPositions;
	/// No focus steps: one plane at each position's focus.
	std::optional<FocusSteps> focus;
	MicroscopeFocus microscopeFocus = MicroscopeFocus::none;
	Autofocus autofocus = Autofocus::none;
	/// Run in this order after the last frame; each at most once.
	std::vector<AfterwardsStep> afterwards;
	/// Outermost first; a permutation of allAxes.
	std::array<Axis, 4> axisOrder = allAxes;

	/// Why a text is not a plan: where in it (a JSON pointer, "" for the whole) and what.
	struct ParseError {
		std::string path;
		std::string reason;

		/// "path: reason", or the reason alone for the whole text.
		std::string description() const;
	};
	/// The version of the JSON form that toJson writes and fromJson reads.
	static constexpr std::int64_t jsonVersion = 1;
	/// A plan from its JSON form (docs/acquisition-plan.schema.json): the first place where
	/// the text breaks that form, with its reason. Unknown keys are errors, so that a misspelt key
	/// never silently means its default. Any thread.
	static KXBase::Result<AcquisitionPlan, ParseError> fromJson(std::string_view text);
	/// The JSON form, indented by two spaces; fromJson reads it back to an equal plan.
	std::string toJson() const;

	bool operator==(const AcquisitionPlan &) const = default;
};

} // namespace KXAcquisitionKit
