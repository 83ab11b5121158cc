// Writing an acquisition's dataset against libvips' TIFF writer in the same process.
//
//   kx-bench-dataset DIR   BENCH rows: 16 planes of 3840x2160 written with DatasetWriter (16-bit
//                          deflate and 8-bit uncompressed, tiles of 256) against vips_tiffsave of
//                          the same planes as a 16-page TIFF with the same compression and tiles.
#include <KXMediaKit/DatasetWriter.h>

#include "VipsPeer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

constexpr int width = 3840;
constexpr int height = 2160;
constexpr int planes = 16;
constexpr int tile = 256;
// An odd count gives the median a true middle value: of 5 sorted times, index 5 / 2 = 2 is the
// third.
constexpr int runs = 5;

// The work runs on the calling thread and returns nothing here, so callers pass success out
// through captured variables.
double seconds(const std::function<void()> &work)
{
	const auto start = std::chrono::steady_clock::now();
	work();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's list in run order. The list must not be empty, as
// index 0 would then be read.
double median(std::vector<double> values)
{
	std::ranges::sort(values);
	return values[values.size() / 2];
}

/// Camera-like planes: a smooth specimen drifting from plane to plane, with sensor noise.
std::vector<std::uint8_t> cameraPlanes(int bitsPerSample)
{
	const std::size_t sampleBytes = std::size_t(bitsPerSample / 8);
	std::vector<std::uint8_t> bytes(std::size_t(width) * height * planes * sampleBytes);
	// The fixed seed makes the samples repeat from one execution to the next, so times and file
	// sizes compare like with like.
	std::mt19937 random(11);
	std::normal_distribution<float> noise(0, bitsPerSample == 16 ? 40.0f : 3.0f);
	// 16-bit samples stop at 4095, so their upper four bits stay zero.
	const float top = bitsPerSample == 16 ? 4095.0f : 255.0f;
	for (int p = 0; p < planes; ++p) {
		for (int y = 0; y < height; ++y) {
			for (int x = 0; x < width; ++x) {
				// Without noise the value stays between 0.2 and 0.8 of top, 819 to 3276 for 16
				// bits. Each plane shifts the pattern by 9 pixels, 135 by plane 15.
				const float value = top * (0.5f + 0.3f * std::sin(float(x + 9 * p) / 180.0f) *
									  std::cos(float(y) / 140.0f)) +
						    noise(random);
				// The noise has no bound, and converting a float outside the integer type's range
				// is undefined, so the clamp must come before the casts.
				const float clamped = std::clamp(value, 0.0f, top);
				const std::size_t index = (std::size_t(p) * height + std::size_t(y)) * width + std::size_t(x);
				if (bitsPerSample == 16) {
					const std::uint16_t sample = std::uint16_t(clamped);
					std::memcpy(bytes.data() + index * 2, &sample, 2);
				} else {
					bytes[index] = std::uint8_t(clamped);
				}
			}
		}
	}
	return bytes;
}

// Creating the writer, writing the planes and finishing all happen inside the caller's timing. The
// first error ends the attempt with false.
bool writeOurs(const std::vector<std::uint8_t> &samples, int bitsPerSample, bool deflate, const fs::path &path)
{
	DatasetLayout layout;
	layout.width = width;
	layout.height = height;
	layout.pixelType = bitsPerSample == 16 ? DatasetPixelType::grey16 : DatasetPixelType::grey8;
	layout.sizeT = planes;
	layout.compression = deflate ? DatasetCompression::deflate : DatasetCompression::none;
	layout.tileSize = tile;
	layout.scale = ImageScale::square(0.8);
	auto writer = DatasetWriter::create(KXBase::URL::fileURL(path), layout);
	if (!writer) {
		std::fprintf(stderr, "kx-bench-dataset: %s\n", writer.error().message.c_str());
		return false;
	}
	// Rows are packed without padding: 3840 samples of 2 bytes make 7680 bytes, and a plane
	// 16,588,800.
	const std::size_t rowBytes = std::size_t(width) * std::size_t(bitsPerSample / 8);
	const std::size_t planeBytes = rowBytes * height;
	const auto format = bitsPerSample == 16 ? DatasetWriter::PlaneFormat::grey16 : DatasetWriter::PlaneFormat::grey8;
	for (int t = 0; t < planes; ++t) {
		DatasetPlane plane;
		plane.t = t;
		plane.deltaTSeconds = t;
		plane.exposureSeconds = 0.01;
		plane.positionXMicrometres = plane.positionYMicrometres = plane.positionZMicrometres = 0.0;
		// A view into the samples, not a copy. Plane 15 starts at byte 248,832,000 and ends
		// exactly at the vector's 265,420,800.
		const auto memory = std::span(samples).subspan(std::size_t(t) * planeBytes, planeBytes);
		if (auto written = writer->writePlane(memory, rowBytes, format, plane); !written) {
			std::fprintf(stderr, "kx-bench-dataset: %s\n", written.error().message.c_str());
			return false;
		}
	}
	return bool(writer->finish());
}

bool row(const fs::path &directory, int bitsPerSample, bool deflate)
{
	const auto samples = cameraPlanes(bitsPerSample);
	std::vector<double> ours, peer, ratios;
	bool ok = true;
	for (int run = 0; run < runs; ++run) {
		const fs::path oursPath = directory / ("ours" + std::to_string(run) + ".ome.tif");
		const fs::path peerPath = directory / ("peer" + std::to_string(run) + ".tif");
		// Alternated, and the order swapped every run, so neither side always finds a warmer cache.
		double o = 0, p = 0;
		// With &= the right side runs even after an earlier failure, so one failed run cannot be
		// hidden by a later success.
		const auto timeOurs = [&] { o = seconds([&] { ok &= writeOurs(samples, bitsPerSample, deflate, oursPath); }); };
		const auto timePeer = [&] {
			p = seconds([&] {
				ok &= VipsPeer::saveGreyPages(samples, width, height, planes, bitsPerSample, tile, deflate, peerPath.string());
			});
		};
		if (run % 2 == 0) {
			timeOurs();
			timePeer();
		} else {
			timePeer();
			timeOurs();
		}
		ours.push_back(o);
		peer.push_back(p);
		// Pairs the two times of one run for the spread, while the printed ratio divides the two
		// medians.
		ratios.push_back(o / p);
		if (run + 1 == runs)
			std::printf("# sizes: ours %ju bytes, libvips %ju bytes\n", std::uintmax_t(fs::file_size(oursPath)),
				    std::uintmax_t(fs::file_size(peerPath)));
		fs::remove(oursPath);
		fs::remove(peerPath);
	}
	// A failure in any run suppresses the whole row, since its times would not measure complete
	// files.
	if (!ok)
		return false;
	const double o = median(ours), p = median(peer);
	std::printf("BENCH name=dataset-4k-%s ours=%.4f peer=%.4f unit=s ratio=%.3f goal=<=1.0 spread=%.2f..%.2f "
		    "note=\"%d planes of %dx%d, %d-bit grey, %s, tiles of %d, written as they come by DatasetWriter "
		    "vs vips_tiffsave of the same planes as one %d-page TIFF (page-height), median of %d\"\n",
		    deflate ? "grey16-deflate" : "grey8-uncompressed", o, p, o / p, *std::ranges::min_element(ratios),
		    *std::ranges::max_element(ratios), planes, width, height, bitsPerSample,
		    deflate ? "deflate with the horizontal predictor" : "uncompressed", tile, planes, runs);
	std::fflush(stdout);
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: kx-bench-dataset DIR\n");
		return 2;
	}
	VipsPeer::Session vips(argv[0]);
	if (!vips.started())
		return 1;
	const fs::path directory = argv[1];
	fs::create_directories(directory);
	// The second row is skipped if the first fails.
	const bool ok = row(directory, 16, true) && row(directory, 8, false);
	// Deletes DIR itself with everything in it, including files that were there before, so pass a
	// scratch directory.
	fs::remove_all(directory);
	return ok ? 0 : 1;
}
