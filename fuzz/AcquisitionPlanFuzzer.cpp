// Reads arbitrary bytes as an acquisition plan's JSON form. The parser may only refuse; a plan it
// accepts must come back equal through its own JSON, and the validator must give a report for it
// (problems or an estimate) without faulting.
#include "FuzzCheck.h"

#include <KXAcquisitionKit/AcquisitionPlan.h>
#include <KXAcquisitionKit/PlanValidator.h>

#include <cmath>
#include <cstdint>
#include <string_view>

namespace {

using Plan = KXAcquisitionKit::AcquisitionPlan;

/// Frames bounded well below the validator's cap, so that stepping through a run stays quick.
bool isSmall(const Plan &plan)
{
	double frames = plan.time ? static_cast<double>(plan.time->resolvedCount()) : 1;
	if (const auto *grid = std::get_if<Plan::Grid>(&plan.positions)) {
		if (grid->edges) {
			// The station's field is at least 1000 × 500 µm: at most this many tiles.
			const double pitch = 1 - grid->overlapPercent / 100;
			if (!(pitch > 0))
				return true;
			frames *= ((grid->edges->xMax - grid->edges->xMin) / (1000 * pitch) + 2) *
				  ((grid->edges->yMax - grid->edges->yMin) / (500 * pitch) + 2);
		} else {
			frames *= static_cast<double>(grid->rows) * static_cast<double>(grid->columns);
		}
	} else if (const auto *list = std::get_if<std::vector<Plan::Position>>(&plan.positions)) {
		frames *= static_cast<double>(list->size());
	}
	if (plan.focus)
		frames *= static_cast<double>(plan.focus->count());
	frames *= plan.zoomPositions.empty() ? 1 : static_cast<double>(plan.zoomPositions.size());
	return !(std::fabs(frames) > 10000);
}

const KXAcquisitionKit::StationFigures &station()
{
	static const KXAcquisitionKit::StationFigures figures = [] {
		KXAcquisitionKit::StationFigures f;
		f.x = { 0, 100000, 5000, 0.1, 50000 };
		f.y = { 0, 80000, 5000, 0.1, 40000 };
		f.focusDrives[KXDeviceKit::QD640Axis::lens] = { 0, 10000, 1000, 0.05, 5000 };
		return f;
	}();
	return figures;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::string_view text(reinterpret_cast<const char *>(data), size);
	const auto plan = Plan::fromJson(text);
	if (!plan) {
		fuzzCheck(!plan.error().reason.empty());
		return 0;
	}
	const auto again = Plan::fromJson(plan->toJson());
	fuzzCheck(again && *again == *plan);
	if (isSmall(*plan)) {
		const auto report = KXAcquisitionKit::PlanValidator::validate(*plan, station());
		fuzzCheck(!report.problems.empty() || report.estimate.has_value());
		if (report.estimate)
			fuzzCheck(report.estimate->frames <= KXAcquisitionKit::PlanValidator::maximumFrames);
	}
	return 0;
}
