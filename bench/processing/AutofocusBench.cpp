// The autofocus on a simulated station in this process, through the device and camera libraries
// as a program reaches it, with the station's own move timing: random textured views at the
// highest zoom, each from a start drawn uniformly within ±10 depths of field of the surface
// (the median height under the view). Reports the error against that truth, the time to the end
// of the search and to the end of the move to the focus, and the run's wall time.
//
//   kx-bench-autofocus [STARTS [METRIC [WIDTHxHEIGHT]]]   (200, normalisedVariance, 1280x720)
#include "../../KXAcquisitionKit/tests/AutofocusStation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace KXAcquisitionKit;
using KXProcessingKit::SharpnessMetric;

namespace {

double percentile(std::vector<double> values, double p)
{
	std::sort(values.begin(), values.end());
	const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
	return values[std::min(index, values.size() - 1)];
}

// These strings are matched against the second argument and also become part of the BENCH row
// names, so changing one changes both.
const char *metricName(SharpnessMetric metric)
{
	switch (metric) {
	case SharpnessMetric::normalisedVariance:
		return "normalisedVariance";
	case SharpnessMetric::laplacianVariance:
		return "laplacianVariance";
	case SharpnessMetric::tenengrad:
		return "tenengrad";
	case SharpnessMetric::brenner:
		return "brenner";
	}
	return "?";
}

} // namespace

int main(int argc, char **argv)
{
	const int starts = argc > 1 ? std::atoi(argv[1]) : 200;
	SharpnessMetric metric = SharpnessMetric::normalisedVariance;
	// A name that matches none of the four leaves the default metric in place.
	for (const SharpnessMetric m : { SharpnessMetric::normalisedVariance, SharpnessMetric::laplacianVariance,
					 SharpnessMetric::tenengrad, SharpnessMetric::brenner })
		if (argc > 2 && std::strcmp(argv[2], metricName(m)) == 0)
			metric = m;

	KXSimulators::Station::Options stationOptions; // 1280x720 at 30 frames a second, 2000 steps a second
	stationOptions.seed = 7;
	// Both numbers must parse: "1920" alone converts one field and ends the program with 2.
	if (argc > 3 && std::sscanf(argv[3], "%dx%d", &stationOptions.width, &stationOptions.height) != 2) {
		std::fprintf(stderr, "autofocus bench: the size is WIDTHxHEIGHT\n");
		return 2;
	}
	// Taken before the station is built, so its set-up counts towards the wall time.
	const auto wallStart = std::chrono::steady_clock::now();
	Testing::AutofocusStation rig(stationOptions);
	auto options = rig.autofocusOptions();
	options.metric = metric;
	Autofocus autofocus(rig.stage, rig.frames, options);
	// Read once and used as the unit of both the start offsets and the errors.
	const double depth = rig.depthOfField();

	std::mt19937_64 random(11);
	std::uniform_real_distribution<double> across(5000, 45000), offset(-10, 10);
	std::vector<double> errors, searchTimes, totalTimes;
	int failures = 0;
	for (int run = 0; run < starts; ++run) {
		double x = 0, y = 0;
		// Redraws both coordinates until the view is accepted; a rejected place uses up random
		// numbers but not a run.
		do {
			x = across(random);
			y = across(random);
		} while (!rig.viewIs(x, y, false));
		rig.place(x, y);
		const double surface = rig.surface(), start = offset(random);
		// The start is drawn in depths of field: at a depth of 2 um, -3.5 focuses 7 um below the
		// surface value. A lens that misses its start ends the whole benchmark, as the run would
		// say nothing about the search.
		if (!rig.moveLens(rig.lensForFocus(surface + start * depth))) {
			std::fprintf(stderr, "autofocus bench: the lens did not reach the start\n");
			return 1;
		}
		const auto result = rig.run(autofocus);
		if (!result || result->outcome != AutofocusResult::Outcome::focused) {
			++failures;
			std::fprintf(stderr, "run %d from %+.2f: %s %s\n", run, start, result ? toString(result->outcome) : "timeout",
				     result ? result->reason.c_str() : "");
			// A failed run enters as an error of 99, so it counts against the share within half a
			// depth and pushes up the percentiles. With 200 starts, three failures already make
			// the p99 error 99. No times are stored, so the time percentiles cover focused runs
			// only.
			errors.push_back(99);
			continue;
		}
		// Measured from the station's true focus, not from anything the search reports.
		const double error = std::abs(rig.station.truth().focus - surface) / depth;
		errors.push_back(error);
		searchTimes.push_back(result->searchSeconds);
		totalTimes.push_back(result->seconds);
		if (error > 0.5)
			std::fprintf(stderr, "run %d from %+.2f depths of field: %.2f off\n", run, start, error);
	}
	const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
	const double within =
		100.0 * static_cast<double>(std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 0.5; })) /
		static_cast<double>(errors.size());
	std::fprintf(stderr, "%s: %d starts, %.1f %% within half a depth of field (%.1f um), p99 error %.3f, median %.3f; "
			     "%d failed; search p99 %.3f s, median %.3f s; with the move to the focus p99 %.3f s; wall %.0f s\n",
		     metricName(metric), starts, within, depth / 2, percentile(errors, 0.99), percentile(errors, 0.5), failures,
		     searchTimes.empty() ? 0 : percentile(searchTimes, 0.99), searchTimes.empty() ? 0 : percentile(searchTimes, 0.5),
		     totalTimes.empty() ? 0 : percentile(totalTimes, 0.99), wall);
	const std::string note = "the station in this process at " + std::to_string(stationOptions.width) + "x" +
				 std::to_string(stationOptions.height) +
				 ", 30 frames a second, the lens drive at 2000 steps a second (2 mm/s); RZ47 x4 at its "
				 "highest zoom; random textured views, starts uniform within +-10 depths of field of the "
				 "median height under the view";
	// Higher is better here: 197 of 200 starts within the limit give 98.5 and a ratio of 0.995,
	// just short of the goal.
	std::printf("BENCH name=autofocus-%s-within-half-dof ours=%.2f peer=99 unit=%% ratio=%.3f goal=>=1 note=\"%d starts, "
		    "depth of field %.1f um; %s\"\n",
		    metricName(metric), within, within / 99, starts, depth, note.c_str());
	// Left out when no run focused, as there is no time to rank. Lower is better: 1.2 s gives a
	// ratio of 0.8.
	if (!searchTimes.empty())
		std::printf("BENCH name=autofocus-%s-search-p99 ours=%.3f peer=1.5 unit=s ratio=%.3f goal=<=1 note=\"start to "
			    "the end of the fine search; with the move to the focus p99 %.3f s; the peer is the budget\"\n",
			    metricName(metric), percentile(searchTimes, 0.99), percentile(searchTimes, 0.99) / 1.5,
			    percentile(totalTimes, 0.99));
	std::printf("BENCH name=autofocus-%s-wall ours=%.1f peer=%d unit=s ratio=- goal=- note=\"the whole benchmark: station, "
		    "activation, %d placements and searches\"\n",
		    metricName(metric), wall, starts, starts);
	// Failed runs and missed goals show only in the output, not in the exit status.
	return 0;
}
