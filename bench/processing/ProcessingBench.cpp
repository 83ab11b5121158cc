// The focus measures on 1080p BGRA frames of the station's camera (a textured view at the
// highest zoom, in focus and 3 depths of field out, with the sensor's noise), one thread:
// the median time of each metric, of all four at once and of the no-focus check, against the
// budget of 5 ms a metric. A row at full resolution shows what the downscaling saves.
#include <KXProcessingKit/FocusMeasure.h>

#include <KXSimulators/StationCamera.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

using namespace KXProcessingKit;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920, height = 1080, repeats = 41;
constexpr double budget = 5; // ms

/// The median time of `repeats` calls, alternating over the frames, in ms.
double medianMilliseconds(const std::vector<ImageView> &frames, const std::function<bool(const ImageView &)> &measure)
{
	std::vector<double> times;
	for (int i = 0; i < repeats; ++i) {
		const ImageView &frame = frames[static_cast<std::size_t>(i) % frames.size()];
		const auto start = Clock::now();
		if (!measure(frame)) {
			std::fprintf(stderr, "measuring failed\n");
			std::exit(1);
		}
		times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
	}
	std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
	return times[repeats / 2];
}

void report(const char *name, double ms, const char *goal, const char *note)
{
	std::printf("BENCH name=%s ours=%.3f peer=%.0f unit=ms ratio=%.3f goal=%s note=\"%s\"\n", name, ms, budget, ms / budget, goal, note);
	std::fflush(stdout);
}

} // namespace

int main()
{
	const KXSimulators::Specimen specimen(1);
	const KXSimulators::StationOptics optics(KXSimulators::MicroscopeSimulator::Model::RZ47, 0, width);
	const KXSimulators::StationCamera camera(specimen, optics, width, height);
	KXSimulators::StationTruth truth;
	truth.x = 25000;
	truth.y = 25000;
	truth.zoomPosition = 0;
	const double surface = specimen.heightAt(truth.x, truth.y);
	std::vector<std::vector<std::uint8_t>> pixels;
	std::vector<ImageView> frames;
	for (const double defocus : { 0.0, 3.0 }) {
		truth.focus = surface + defocus * optics.depthOfField(0);
		pixels.push_back(camera.render(truth, pixels.size() + 1).pixels);
	}
	for (const auto &frame : pixels)
		frames.push_back({ frame.data(), width, height, width * 4, ImageView::PixelFormat::bgra8 });

	const FocusMeasure measure;
	struct Row {
		const char *name;
		SharpnessMetric metric;
	};
	for (const Row row : { Row{ "focus-normalised-variance-1080p", SharpnessMetric::normalisedVariance },
			       Row{ "focus-laplacian-variance-1080p", SharpnessMetric::laplacianVariance },
			       Row{ "focus-tenengrad-1080p", SharpnessMetric::tenengrad },
			       Row{ "focus-brenner-1080p", SharpnessMetric::brenner } })
		report(row.name,
		       medianMilliseconds(frames, [&](const ImageView &frame) { return bool(measure.sharpness(frame, row.metric)); }),
		       "<=1", "BGRA 1920x1080, whole frame measured 480 wide (4x4 box average), one thread, median of 41; the peer is the budget");
	report("focus-all-four-1080p", medianMilliseconds(frames, [&](const ImageView &frame) { return bool(measure.sharpness(frame)); }),
	       "-", "the four metrics from one downscaling, as above");
	report("focus-content-check-1080p", medianMilliseconds(frames, [&](const ImageView &frame) { return bool(measure.content(frame)); }),
	       "-", "the no-focus check (local contrast against the noise estimated on 48 full-resolution row triples), as above");

	FocusMeasure::Options fullResolution;
	fullResolution.measuringWidth = width;
	const FocusMeasure full(fullResolution);
	report("focus-laplacian-variance-1080p-full-resolution",
	       medianMilliseconds(frames, [&](const ImageView &frame) { return bool(full.sharpness(frame, SharpnessMetric::laplacianVariance)); }),
	       "-", "the same metric without downscaling: what the box average saves");
	return 0;
}
