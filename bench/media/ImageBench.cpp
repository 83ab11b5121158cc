// Still-image saving and media listing against libvips in the same process and `ls`.
//
//   kx-bench-media save DIR [FORMAT...]
//                                 BENCH rows: saveImage of a 4K BGRA frame as PNG, JPEG and TIFF
//                                 against libvips with the same settings; peak memory. FORMATs
//                                 (png jpeg tiff tiff-snapshot) pick rows, for profiling one.
//   kx-bench-media picture PATH   writes the 4K test frame as a PNG (the convert rows' input)
//   kx-bench-media list DIR KIND  seconds of one fileURLs() over DIR (median of 5)
#include <KXBase/RunLoop.h>
#include <KXMediaKit/DirectoryUtil.h>
#include <KXMediaKit/MediaManager.h>

#include "VipsPeer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

using namespace KXMediaKit;
namespace fs = std::filesystem;

namespace {

constexpr int width = 3840;
constexpr int height = 2160;
// Nine: the PNG and JPEG rows lie close to their goal and the machine is shared.
constexpr int runs = 9;

/// A camera-like frame: smooth ramps with sensor noise, BGRA with opaque padding.
std::vector<std::uint8_t> cameraFrame()
{
	std::vector<std::uint8_t> bytes(std::size_t(width) * height * 4);
	std::mt19937 random(7);
	std::normal_distribution<float> noise(0, 3);
	for (int y = 0; y < height; ++y) {
		for (int x = 0; x < width; ++x) {
			std::uint8_t *p = &bytes[(std::size_t(y) * width + x) * 4];
			const float base[3] = { 60 + 120.f * y / height, 90 + 100.f * x / width, 200 - 150.f * x / width };
			for (int c = 0; c < 3; ++c)
				p[c] = std::uint8_t(std::clamp(base[c] + noise(random), 0.f, 255.f));
			p[3] = 255;
		}
	}
	return bytes;
}

double seconds(const std::function<void()> &work)
{
	const auto start = std::chrono::steady_clock::now();
	work();
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
	std::ranges::sort(values);
	return values[values.size() / 2];
}

long statusKilobytes(const char *field)
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind(field, 0) == 0)
			return std::stol(line.substr(std::string(field).size()));
	}
	return 0;
}

/// Bytes the work took above the resident size before it (the high-water mark is reset first).
/// Free heap memory is handed back first: an earlier row's freed buffers, still resident, would
/// otherwise take this one's allocations unseen.
long peakAbove(const std::function<void()> &work)
{
	::malloc_trim(0);
	std::ofstream("/proc/self/clear_refs") << "5";
	const long before = statusKilobytes("VmRSS:");
	work();
	return (statusKilobytes("VmHWM:") - before) * 1024;
}

struct Format {
	const char *name;
	BitmapFileType type;
	const char *extension;
	/// Our settings handed to saveImage as attributes, where libvips cannot match our defaults.
	std::optional<ImageConverter::Metadata> metadata;
	/// How the settings match on both sides, for the row's note.
	const char *settings;
	/// The goals of the time against libvips and of the peak memory against the frame.
	const char *timeGoal;
	const char *memoryGoal;
};

/// Seconds to write the bytes into a new file at path, in write() calls of at most `piece` bytes.
double writeInPieces(const fs::path &path, std::span<const std::uint8_t> bytes, std::size_t piece)
{
	const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
	if (fd < 0)
		return 0;
	const double elapsed = seconds([&] {
		for (std::size_t done = 0; done < bytes.size();) {
			const ssize_t put = ::write(fd, bytes.data() + done, std::min(piece, bytes.size() - done));
			if (put <= 0)
				break;
			done += std::size_t(put);
		}
	});
	::close(fd);
	return elapsed;
}

/// Where the time of a save goes, for the note of a missed goal: our copy of the frame and our encoding
/// into memory, each timed alone, against libvips encoding into memory; and the file's bytes
/// written in one write() (as a placement writes them) against 1 MiB pieces, files kept as the
/// saves keep theirs.
std::string breakdown(const std::vector<std::uint8_t> &frame, const Format &format, double oursTotal,
		      const fs::path &scratch)
{
	std::vector<double> copying, encoding, vipsEncoding, wholeWrites, pieceWrites;
	fs::create_directories(scratch);
	for (int run = 0; run < runs; ++run) {
		std::optional<Image> image;
		copying.push_back(seconds([&] {
			image = Image::fromPixels(frame, width, height, width * 4, Image::PixelFormat::bgra8,
						  Image::Alpha::ignored);
		}));
		std::optional<KXBase::Data> data;
		encoding.push_back(seconds([&] {
			if (auto encoded = ImageConverter().createFileData(*image, format.metadata, format.type))
				data = std::move(*encoded);
		}));
		vipsEncoding.push_back(seconds([&] { VipsPeer::save(frame, width, height, format.type, {}); }));
		if (data) {
			const auto bytes = data->span();
			const std::string index = std::to_string(run);
			wholeWrites.push_back(writeInPieces(scratch / ("whole" + index), bytes, bytes.size()));
			pieceWrites.push_back(writeInPieces(scratch / ("pieces" + index), bytes, std::size_t(1) << 20));
		}
	}
	fs::remove_all(scratch);
	const double copy = median(copying), encode = median(encoding);
	char text[600];
	std::snprintf(text, sizeof text,
		      "; MISSED: of saveImage's %.0f ms, Image::fromPixels (a copy of the BGRA frame) takes %.0f ms, "
		      "createFileData (encoding into memory) %.0f ms, naming and placing the file the other %.0f ms, "
		      "where one write() of the file takes %.0f ms and 1 MiB pieces %.0f ms; libvips encodes into "
		      "memory, swapping the channels in its threaded pipeline, in %.0f ms",
		      oursTotal * 1e3, copy * 1e3, encode * 1e3, (oursTotal - copy - encode) * 1e3,
		      wholeWrites.empty() ? 0.0 : median(wholeWrites) * 1e3, pieceWrites.empty() ? 0.0 : median(pieceWrites) * 1e3,
		      median(vipsEncoding) * 1e3);
	return text;
}

std::uintmax_t onlyFileSize(const fs::path &directory)
{
	std::uintmax_t size = 0;
	for (const auto &entry : fs::directory_iterator(directory))
		size = entry.file_size();
	return size;
}

/// Rows for the named formats (all when none is named): saveImage of the frame against libvips,
/// alternated, with the peak memory of ours above the baseline.
int save(const fs::path &directory, const std::vector<std::string> &only)
{
	// shared() keeps its bookmark store under XDG_DATA_HOME: never the user's.
	if (!std::getenv("XDG_DATA_HOME") || !*std::getenv("XDG_DATA_HOME")) {
		std::fprintf(stderr, "kx-bench-media save: set XDG_DATA_HOME to a scratch directory\n");
		return 2;
	}
	const VipsPeer::Session vips("kx-bench-media");
	if (!vips.started())
		return 1;
	const int threads = vips.threads();

	fs::create_directories(directory / "ours");
	fs::create_directories(directory / "vips");
	const auto &manager = MediaManager::shared();
	if (!manager->setDirectory(KXBase::URL::fileURL(directory / "ours"), MediaDirectory::image))
		return 1;
	const auto frame = cameraFrame();
	const double frameBytes = double(frame.size());

	const Format formats[] = {
		{ "png", BitmapFileType::png, "png", std::nullopt, "zlib level 1, up filter, RGB, not interlaced", "<=1.0",
		  "<=1.5" },
		{ "jpeg", BitmapFileType::jpeg, "jpg", std::nullopt,
		  "Q90, 4:2:0, standard Huffman tables, baseline, RGB", "<=1.0", "<=1.5" },
		// libvips cannot make our zip level 1, so both sides write level 6 here.
		{ "tiff", BitmapFileType::tiff, "tif", ImageConverter::Metadata{ { "Compression", std::string("zip:6") } },
		  "deflate level 6 (ours told through the Compression attribute: libvips 8.14 has no deflate level), "
		  "horizontal predictor, strips of 32 rows, RGB",
		  "<=1.1", "<=2.5" },
		{ "tiff-snapshot", BitmapFileType::tiff, "tif", std::nullopt,
		  "our snapshot setting deflate level 1 against libvips' fixed level 6: not the same work", "-", "<=2.5" },
	};
	bool ok = true;
	for (const Format &format : formats) {
		if (!only.empty() && std::ranges::find(only, format.name) == only.end())
			continue;
		std::vector<double> ours, peer, ratios;
		long oursPeak = 0;
		const std::string vipsPath = (directory / "vips" / ("frame." + std::string(format.extension))).string();
		const auto saveOurs = [&] {
			const auto image = Image::fromPixels(frame, width, height, width * 4, Image::PixelFormat::bgra8,
							     Image::Alpha::ignored);
			ok &= image && manager->saveImage(*image, format.metadata, std::nullopt, format.type);
		};
		const auto saveVips = [&] {
			fs::remove(vipsPath);
			ok &= VipsPeer::save(frame, width, height, format.type, vipsPath);
		};
		for (int run = 0; run < runs; ++run) {
			// Alternate which goes first, so neither always meets a warm cache.
			double o = 0, p = 0;
			if (run % 2 == 0) {
				oursPeak = std::max(oursPeak, peakAbove([&] { o = seconds(saveOurs); }));
				p = seconds(saveVips);
			} else {
				p = seconds(saveVips);
				oursPeak = std::max(oursPeak, peakAbove([&] { o = seconds(saveOurs); }));
			}
			ours.push_back(o);
			peer.push_back(p);
			ratios.push_back(o / p);
		}
		const auto oursSize = onlyFileSize(directory / "ours");
		const auto vipsSize = fs::file_size(vipsPath);
		for (const auto &entry : fs::directory_iterator(directory / "ours"))
			fs::remove(entry.path());
		const double o = median(ours), p = median(peer);
		const auto [low, high] = std::ranges::minmax(ratios);
		const bool snapshot = std::string_view(format.name) == "tiff-snapshot";
		const bool missed = !snapshot && o / p > std::stod(format.timeGoal + 2);
		const std::string why = missed ? breakdown(frame, format, o, directory / "writes") : "";
		std::printf("BENCH name=save-%s-4k ours=%.4f peer=%.4f unit=s ratio=%.3f goal=%s spread=%.2f..%.2f "
			    "note=\"MediaManager::shared().saveImage vs libvips, %d threads each, vips cache off; %s; "
			    "files %.2f MB vs %.2f MB%s\"\n",
			    format.name, o, p, o / p, format.timeGoal, low, high, threads, format.settings,
			    double(oursSize) / 1e6, double(vipsSize) / 1e6, why.c_str());
		std::printf("BENCH name=save-%s-4k-peak-memory ours=%.1f peer=%.1f unit=MB ratio=%.3f goal=%s "
			    "note=\"peak resident size of saveImage above the process's baseline, against the 3840x2160 "
			    "BGRA frame's size\"\n",
			    format.name, double(oursPeak) / 1e6, frameBytes / 1e6, double(oursPeak) / frameBytes, format.memoryGoal);
		std::fflush(stdout);
	}
	manager->unsetDirectory(MediaDirectory::image);
	return ok ? 0 : 1;
}

int picture(const fs::path &path)
{
	const auto frame = cameraFrame();
	const auto image = Image::fromPixels(frame, width, height, width * 4, Image::PixelFormat::bgra8, Image::Alpha::ignored);
	return ImageConverter().write(*image, std::nullopt, KXBase::URL::fileURL(path)) ? 0 : 1;
}

int list(const fs::path &directory, const std::string &kind)
{
	auto directoryUtil = DirectoryUtil::make("kx-bench-media", DirectoryUtil::defaultLatency);
	if (!directoryUtil)
		return 1;
	auto manager = MediaManager::make(*directoryUtil);
	const MediaDirectory which = kind == "video" ? MediaDirectory::video : MediaDirectory::image;
	if (!manager->setDirectory(KXBase::URL::fileURL(directory), which))
		return 1;
	std::vector<double> times;
	std::size_t count = 0;
	for (int run = 0; run < runs; ++run)
		times.push_back(seconds([&] { count = manager->fileURLs(which)->size(); }));
	manager->unsetDirectory(which);
	std::printf("%.6f %zu\n", median(times), count);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	const std::vector<std::string> args(argv + 1, argv + argc);
	if (args.size() >= 2 && args[0] == "save")
		return save(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
	if (args.size() == 2 && args[0] == "picture")
		return picture(args[1]);
	if (args.size() == 3 && args[0] == "list")
		return list(args[1], args[2]);
	std::fprintf(stderr, "usage: kx-bench-media save DIR [FORMAT...] | picture PATH | list DIR image|video\n");
	return 2;
}
