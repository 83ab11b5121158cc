// The focus measures on 1080p BGRA frames of the station's camera (a textured view at the
// highest zoom, in focus and 3 depths of field out, with the sensor's noise), one thread:
// the median time of each metric, of all four at once and of the no-focus check, against the
// budget of 5 ms a metric. A row at full resolution shows what the downscaling saves. Then a
// focus stack of 20 planes of 1080p merged on one thread, against 5 s, with the peak memory it
// adds beyond the planes, against 50 MB a megapixel, and its SSIM against the station's
// all-in-focus picture.
#include <KXProcessingKit/FocusMeasure.h>
#include <KXProcessingKit/FocusStacker.h>
#include <KXProcessingKit/StructuralSimilarity.h>

#include <KXSimulators/StationCamera.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <sys/resource.h>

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

	// 20 planes half a depth of field apart across the view's surface, held in memory first so
	// that the peak the merge adds is its own.
	constexpr int planeCount = 20;
	const double step = optics.depthOfField(0) / 2;
	std::vector<std::vector<std::uint8_t>> stack;
	for (int k = 0; k < planeCount; ++k) {
		truth.focus = surface + (k - planeCount / 2) * step;
		stack.push_back(camera.render(truth, static_cast<std::uint64_t>(k + 10)).pixels);
	}
	const auto reference = camera.allInFocus(truth);
	rusage before{};
	getrusage(RUSAGE_SELF, &before);
	const auto start = Clock::now();
	KXProcessingKit::FocusStacker stacker;
	for (const auto &plane : stack)
		if (!stacker.add({ plane.data(), width, height, width * 4, ImageView::PixelFormat::bgra8 }))
			return 1;
	const auto merged = stacker.merged();
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	rusage after{};
	getrusage(RUSAGE_SELF, &after);
	if (!merged)
		return 1;
	const double megapixels = width * height / 1e6;
	const double addedMegabytes = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
	const auto similarity = KXProcessingKit::structuralSimilarity(merged->view(), { reference.data(), width, height, width * 4, ImageView::PixelFormat::bgra8 });
	std::printf("BENCH name=focus-stack-20x1080p ours=%.3f peer=5 unit=s ratio=%.3f goal=<=1 note=\"20 BGRA planes %.1f um apart at the RZ47's highest zoom, one thread; SSIM %.4f against the station's all-in-focus picture; the peer is the budget\"\n",
		    seconds, seconds / 5, step, similarity ? *similarity : 0.0);
	std::printf("BENCH name=focus-stack-20x1080p-added-memory ours=%.1f peer=50 unit=MB/megapixel ratio=%.3f goal=<=1 note=\"growth of the peak resident size while merging, beyond the planes held in memory, over %.2f megapixels; the peer is the budget\"\n",
		    addedMegabytes / megapixels, addedMegabytes / megapixels / 50, megapixels);
	return 0;
}
