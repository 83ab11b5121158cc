// The simulated station's camera: frames rendered per second at 1280x720 and 1920x1080, against
// the 30 frames per second it serves, over textured views at the highest zoom (every octave of the specimen
// in view) and the lowest, in focus and far out of it.
#include <KXSimulators/Station.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main()
{
	using Clock = std::chrono::steady_clock;
	constexpr int framesPerView = 30;
	constexpr struct {
		int width, height, threads;
	} runs[] = { { 1280, 720, 4 }, { 1280, 720, 2 }, { 1280, 720, 1 }, { 1920, 1080, 4 }, { 1920, 1080, 2 }, { 1920, 1080, 1 } };
	for (const auto [width, height, threads] : runs) {
		KXSimulators::Station::Options options;
		options.width = width;
		options.height = height;
		options.renderThreads = threads;
		KXSimulators::Station station(options);
		station.stage().setRegisterValue(0x2A0, 25000);
		station.stage().setRegisterValue(0x300, 25000);
		// Slowest view first: all 16 octaves at the highest zoom, in focus.
		double slowest = 0;
		for (const int zoom : { 0, 1904 })
			for (const std::int64_t lens : { 5000, 5400 }) {
				station.microscope().setPosition(zoom);
				station.stage().setRegisterValue(0x120, lens);
				station.captureFrame();
				const auto start = Clock::now();
				for (int i = 0; i < framesPerView; ++i)
					station.captureFrame();
				const double seconds = std::chrono::duration<double>(Clock::now() - start).count() / framesPerView;
				std::printf("# zoom %d, focus %+lld um, %d threads: %.1f ms a frame\n", zoom,
					    static_cast<long long>(lens - 5000), threads, seconds * 1000);
				slowest = std::max(slowest, seconds);
			}
		const double rate = 1 / slowest;
		std::printf("BENCH name=station-render-%dx%d-%dthread%s ours=%.1f peer=30 unit=frames/s ratio=%.2f goal=%s "
			    "note=\"slowest of four views; the peer is the rate the station serves\"\n",
			    width, height, threads, threads > 1 ? "s" : "", rate, rate / 30, threads == KXSimulators::Station::Options{}.renderThreads ? ">=1" : "-");
		std::fflush(stdout);
	}
	return 0;
}
