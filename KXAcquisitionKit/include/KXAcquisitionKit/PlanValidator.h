#pragma once

#include <KXAcquisitionKit/AcquisitionPlan.h>
#include <KXAcquisitionKit/Export.h>
#include <KXAcquisitionKit/StationFigures.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KXAcquisitionKit {

/// Checks a plan against a station before it runs, and says how long it will take and how much
/// disk it will fill. Every check runs, so the report names every failure at once. Any thread.
class KXACQUISITIONKIT_EXPORT PlanValidator
{
public:
	/// Why a plan cannot run as it is.
	struct Problem {
		enum class Kind {
			/// A figure out of its range: a count below 1, a step of 0, an axis order that is not
			/// a permutation, ...
			invalidValue,
			/// Time points take longer than their interval, so they would run late.
			intervalTooShort,
			/// A position, a tile or a focus plane outside a drive's travel.
			beyondStageLimits,
			/// A zoom position that the microscope's optics table does not cover.
			zoomNotInModel,
			/// No field of view is known, so a grid cannot be laid out.
			noFieldOfView,
			/// The station has no figures for the plan's focus drive.
			unknownDrive,
			/// More frames than one run may take.
			tooLarge,
		};
		Kind kind;
		/// Where in the plan's JSON form (a JSON pointer: "/time/interval", "/positions/3").
		std::string path;
		/// What is wrong, with the figures, for a person.
		std::string reason;

		bool operator==(const Problem &) const = default;
	};

	/// What the run will take, with the devices' figures, running every time point as soon as
	/// its slot comes or, when late, as soon as the last one ends.
	struct Estimate {
		std::int64_t timePoints = 0;
		std::int64_t positions = 0;
		std::int64_t zoomPositions = 0;
		std::int64_t focusPlanes = 0;
		std::int64_t frames = 0;
		/// The longest time point, from its start to the end of its last frame.
		double timePointDuration = 0;
		/// From the start to the end of the last frame.
		double totalDuration = 0;
		/// Bytes of the dataset uncompressed: the planes and their metadata.
		std::uint64_t diskBytes = 0;
	};

	struct Report {
		std::vector<Problem> problems;
		/// The stage positions in the order they are visited: the list, or the grid's tiles.
		std::vector<AcquisitionPlan::Position> positions;
		/// Present whenever the plan's size is known, also beside problems (a run late still has
		/// a length).
		std::optional<Estimate> estimate;

		bool isValid() const { return problems.empty(); }
	};

	/// The most frames one run may take.
	static constexpr std::int64_t maximumFrames = 10'000'000;
	/// Bytes each plane adds beside its pixels (its directory entry and its part of the metadata).
	static constexpr std::uint64_t planeOverheadBytes = 1024;

	static Report validate(const AcquisitionPlan &plan, const StationFigures &station);
};

} // namespace KXAcquisitionKit
