// Stitching and merging on the simulated station, each run pinned by the caller (taskset):
//   grid N DIR      renders an N×N snake scan of 1080p tiles at 15 % overlap, the stage erring
//                   by σ 5 px plus 10 px of backlash on leftward rows, into DIR/grid-N.ome.tif
//                   (the positions it was sent to) and DIR/grid-N.truth (where it was);
//   stitch N DIR    stitches it into DIR/mosaic-N.ome.tif: time, time per tile, peak memory and
//                   every tile's error against the truth;
//   vips N DIR      libvips's pairwise mosaic chained over the same tiles (rows left to right,
//                   then the rows top to bottom), written as a pyramidal TIFF: time and error;
//   stack DIR       renders a focus stack of 20 planes of 1080p as a dataset (DIR/stack.ome.tif),
//                   as 20 TIFF files for enfuse, and the station's all-in-focus picture;
//   ssim REF FILE   the SSIM of a merge against the all-in-focus picture.
// Lines of "key=value" go to stdout for run.sh to turn into BENCH rows.
#include <KXProcessingKit/DatasetProcessing.h>
#include <KXProcessingKit/StructuralSimilarity.h>

#include <KXMediaKit/DatasetWriter.h>
#include <KXSimulators/StationCamera.h>

#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace KXProcessingKit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920, height = 1080;
constexpr double overlap = 0.15, sigma = 5, backlash = 10;

struct Scene {
	KXSimulators::Specimen specimen{ 1 };
	// The RZ47's x1 lens at its widest zoom: about 3.3 mm across, so a 10×10 grid crosses
	// blank patches as well as stained ones.
	KXSimulators::StationOptics optics{ KXSimulators::MicroscopeSimulator::Model::RZ47, 0, width };
	KXSimulators::StationCamera camera{ specimen, optics, width, height, 4 };
	int zoom = 0;
	double pixel() const { return optics.pixelSize(zoom); }
};

struct TruthTile {
	int row = 0, column = 0;
	double x = 0, y = 0;
	bool blank = false, textured = false;
};

std::vector<TruthTile> readTruth(const fs::path &path)
{
	std::vector<TruthTile> tiles;
	std::ifstream in(path);
	TruthTile t;
	int blank = 0, textured = 0;
	while (in >> t.row >> t.column >> t.x >> t.y >> blank >> textured) {
		t.blank = blank;
		t.textured = textured;
		tiles.push_back(t);
	}
	return tiles;
}

double peakMegabytes()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_maxrss) / 1024;
}

/// How well placements match the truth, after the one translation that fits them best (the
/// mean over textured tiles): the largest error of textured tiles, and of blank ones.
struct Accuracy {
	double texturedMaximum = 0, blankMaximum = 0;
	int textured = 0, blank = 0;
};

Accuracy accuracy(const std::vector<TruthTile> &truth, const std::vector<double> &xs, const std::vector<double> &ys)
{
	double mx = 0, my = 0;
	int n = 0;
	for (std::size_t i = 0; i < truth.size(); ++i)
		if (truth[i].textured) {
			mx += xs[i] - truth[i].x;
			my += ys[i] - truth[i].y;
			++n;
		}
	mx /= std::max(n, 1);
	my /= std::max(n, 1);
	Accuracy a;
	for (std::size_t i = 0; i < truth.size(); ++i) {
		const double error = std::hypot(xs[i] - truth[i].x - mx, ys[i] - truth[i].y - my);
		if (truth[i].textured) {
			a.texturedMaximum = std::max(a.texturedMaximum, error);
			++a.textured;
		} else if (truth[i].blank) {
			a.blankMaximum = std::max(a.blankMaximum, error);
			++a.blank;
		}
	}
	return a;
}

int renderGrid(int n, const fs::path &dir)
{
	Scene scene;
	const double pixel = scene.pixel();
	const double stepX = width * (1 - overlap), stepY = height * (1 - overlap);
	// A place where the grid has a few blank tiles and mostly stained ones.
	auto fieldIs = [&](double cx, double cy, bool blank) {
		for (int s = 0; s <= 6; ++s)
			for (int t = 0; t <= 6; ++t)
				if (scene.specimen.isBlankAt(cx + pixel * width * (s / 6.0 - 0.5), cy + pixel * height * (t / 6.0 - 0.5)) != blank)
					return false;
		return true;
	};
	double originX = 20000, originY = 20000;
	for (int candidate = 0; candidate < 200; ++candidate) {
		const double x = 20000 + 7000 * (candidate % 14), y = 20000 + 7000 * (candidate / 14);
		int blank = 0, textured = 0;
		const int probe = std::min(n, 10);
		for (int r = 0; r < probe; ++r)
			for (int c = 0; c < probe; ++c) {
				const double cx = x + (c * stepX + width / 2.0) * pixel, cy = y + (r * stepY + height / 2.0) * pixel;
				blank += fieldIs(cx, cy, true);
				textured += fieldIs(cx, cy, false);
			}
		if (blank >= probe * probe / 50 + 1 && textured >= probe * probe * 3 / 4) {
			originX = x;
			originY = y;
			break;
		}
	}
	KXMediaKit::DatasetLayout layout;
	layout.width = width;
	layout.height = height;
	layout.pixelType = KXMediaKit::DatasetPixelType::rgb8;
	layout.positionCount = n * n;
	layout.scale = KXMediaKit::ImageScale::square(pixel);
	layout.name = "grid";
	const fs::path path = dir / ("grid-" + std::to_string(n) + ".ome.tif");
	fs::remove(path);
	auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(path), layout);
	if (!writer) {
		std::fprintf(stderr, "%s\n", writer.error().message.c_str());
		return 1;
	}
	std::ofstream truth(dir / ("grid-" + std::to_string(n) + ".truth"));
	std::mt19937 random(29);
	std::normal_distribution<double> error(0, sigma);
	for (int r = 0; r < n; ++r)
		for (int k = 0; k < n; ++k) {
			const int c = r % 2 ? n - 1 - k : k;
			const double nominalX = c * stepX, nominalY = r * stepY;
			const double trueX = nominalX + error(random) + (r % 2 ? backlash : 0), trueY = nominalY + error(random);
			KXSimulators::StationTruth at;
			at.zoomPosition = scene.zoom;
			at.x = originX + (trueX + width / 2.0) * pixel;
			at.y = originY + (trueY + height / 2.0) * pixel;
			at.focus = scene.specimen.heightAt(at.x, at.y);
			const auto frame = scene.camera.render(at, static_cast<std::uint64_t>(r * n + k + 1));
			KXMediaKit::DatasetPlane plane;
			plane.position = r * n + k;
			plane.positionXMicrometres = originX + (nominalX + width / 2.0) * pixel;
			plane.positionYMicrometres = originY + (nominalY + height / 2.0) * pixel;
			if (auto written = writer->writePlane(frame.pixels, width * 4, KXMediaKit::DatasetWriter::PlaneFormat::bgra8, plane); !written) {
				std::fprintf(stderr, "%s\n", written.error().message.c_str());
				return 1;
			}
			truth << r << ' ' << c << ' ' << trueX << ' ' << trueY << ' ' << fieldIs(at.x, at.y, true) << ' '
			      << fieldIs(at.x, at.y, false) << '\n';
		}
	if (!writer->finish())
		return 1;
	std::printf("rendered=%d pixel=%.4f\n", n * n, pixel);
	return 0;
}

int stitch(int n, const fs::path &dir)
{
	const std::string tag = std::to_string(n);
	const auto truth = readTruth(dir / ("grid-" + tag + ".truth"));
	const fs::path out = dir / ("mosaic-" + tag + ".ome.tif");
	fs::remove(out);
	const auto start = Clock::now();
	double registerSeconds = 0;
	const auto result = stitchDataset(dir / ("grid-" + tag + ".ome.tif"), out, { sigma, backlash, 0.5 }, { .tileSize = 512, .compress = true, .pixelSizeMicrometres = {}, .name = "mosaic" },
					  [&](const char *phase, std::size_t, std::size_t) {
						  if (std::string(phase) == "write" && registerSeconds == 0)
							  registerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
						  return true;
					  });
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	if (!result) {
		std::fprintf(stderr, "%s\n", result.error().c_str());
		return 1;
	}
	std::vector<double> xs, ys;
	int unregisteredTextured = 0;
	for (std::size_t i = 0; i < result->layout.tiles.size(); ++i) {
		xs.push_back(result->layout.tiles[i].x);
		ys.push_back(result->layout.tiles[i].y);
		unregisteredTextured += truth[i].textured && !result->layout.tiles[i].registered;
	}
	const Accuracy a = accuracy(truth, xs, ys);
	std::printf("tiles=%zu seconds=%.3f register=%.3f perTile=%.4f peakMB=%.1f texturedMax=%.3f textured=%d blankMax=%.3f blank=%d "
		    "unregisteredTextured=%d kept=%d measured=%d megapixels=%.1f bytes=%ju\n",
		    truth.size(), seconds, registerSeconds, seconds / static_cast<double>(truth.size()), peakMegabytes(), a.texturedMaximum,
		    a.textured, a.blankMaximum, a.blank, unregisteredTextured, result->layout.overlapsKept, result->layout.overlapsMeasured,
		    double(result->layout.width) * result->layout.height / 1e6, static_cast<std::uintmax_t>(fs::file_size(out)));
	fs::remove(out);
	return 0;
}

int vipsChain(int n, const fs::path &dir)
{
	const std::string tag = std::to_string(n);
	const auto truth = readTruth(dir / ("grid-" + tag + ".truth"));
	const fs::path dataset = dir / ("grid-" + tag + ".ome.tif"), out = dir / ("vips-" + tag + ".tif");
	fs::remove(out);
	const int stepX = static_cast<int>(std::lround(width * (1 - overlap))), stepY = static_cast<int>(std::lround(height * (1 - overlap)));
	// The search must reach the stage's error as ours does: ±(3√2 σ + backlash).
	const int halfWindow = 16, halfArea = halfWindow + static_cast<int>(std::ceil(3 * std::sqrt(2.0) * sigma + backlash)) + 2;
	const auto start = Clock::now();
	std::vector<double> xs(truth.size()), ys(truth.size());
	// Page of each (row, column): the scan's order.
	auto page = [&](int r, int c) { return r * n + (r % 2 ? n - 1 - c : c); };
	/// Joins `sec` to `ref`, its tie point at (x, y) of ref's frame, and moves the tiles of ref's
	/// frame into the output's: a secondary above or left of the origin grows the output that
	/// way. The secondary's place in the output comes back in (x, y).
	auto join = [&](VipsImage *ref, VipsImage *sec, VipsDirection direction, int &x, int &y, std::vector<std::size_t> &members) {
		VipsImage *joined = nullptr;
		int dx0 = 0, dy0 = 0;
		const bool across = direction == VIPS_DIRECTION_HORIZONTAL;
		const int inX = across ? (width - stepX) / 2 : width / 2, inY = across ? height / 2 : (height - stepY) / 2;
		if (vips_mosaic(ref, sec, &joined, direction, x + inX, y + inY, inX, inY, "hwindow", halfWindow, "harea", halfArea, "dx0", &dx0,
				"dy0", &dy0, nullptr))
			vips_error_exit("mosaic");
		const int shiftX = std::max(0, dx0), shiftY = std::max(0, dy0);
		for (std::size_t m : members) {
			xs[m] += shiftX;
			ys[m] += shiftY;
		}
		x = -dx0 + shiftX;
		y = -dy0 + shiftY;
		g_object_unref(ref);
		g_object_unref(sec);
		return joined;
	};
	std::vector<VipsImage *> rows;
	std::vector<std::vector<std::size_t>> rowMembers(static_cast<std::size_t>(n));
	for (int r = 0; r < n; ++r) {
		VipsImage *row = nullptr;
		if (vips_tiffload(dataset.c_str(), &row, "page", page(r, 0), nullptr))
			vips_error_exit("load");
		auto &members = rowMembers[static_cast<std::size_t>(r)];
		members.push_back(static_cast<std::size_t>(page(r, 0)));
		int x = 0, y = 0;
		for (int c = 1; c < n; ++c) {
			VipsImage *tile = nullptr;
			if (vips_tiffload(dataset.c_str(), &tile, "page", page(r, c), nullptr))
				vips_error_exit("load");
			x += stepX;
			row = join(row, tile, VIPS_DIRECTION_HORIZONTAL, x, y, members);
			const auto i = static_cast<std::size_t>(page(r, c));
			xs[i] = x;
			ys[i] = y;
			members.push_back(i);
		}
		rows.push_back(row);
	}
	// The rows, each tied at its first tile below the last row's first tile.
	VipsImage *mosaic = rows[0];
	std::vector<std::size_t> placed = rowMembers[0];
	std::size_t above = static_cast<std::size_t>(page(0, 0));
	for (int r = 1; r < n; ++r) {
		const std::size_t first = static_cast<std::size_t>(page(r, 0));
		// The tie: the row's first tile a step below the one above, in both frames.
		int x = static_cast<int>(xs[above]) - static_cast<int>(xs[first]), y = static_cast<int>(ys[above]) + stepY - static_cast<int>(ys[first]);
		mosaic = join(mosaic, rows[static_cast<std::size_t>(r)], VIPS_DIRECTION_VERTICAL, x, y, placed);
		for (std::size_t m : rowMembers[static_cast<std::size_t>(r)]) {
			xs[m] += x;
			ys[m] += y;
			placed.push_back(m);
		}
		above = first;
	}
	if (vips_tiffsave(mosaic, out.c_str(), "tile", TRUE, "tile_width", 512, "tile_height", 512, "pyramid", TRUE, "subifd", TRUE,
			  "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, "predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, "level", 1,
			  nullptr))
		vips_error_exit("save");
	g_object_unref(mosaic);
	const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
	const Accuracy a = accuracy(truth, xs, ys);
	std::printf("tiles=%zu seconds=%.3f perTile=%.4f peakMB=%.1f texturedMax=%.3f textured=%d blankMax=%.3f blank=%d\n", truth.size(),
		    seconds, seconds / static_cast<double>(truth.size()), peakMegabytes(), a.texturedMaximum, a.textured, a.blankMaximum,
		    a.blank);
	fs::remove(out);
	return 0;
}

void writeRgbTiff(const fs::path &path, const std::vector<std::uint8_t> &bgra)
{
	TIFF *tiff = TIFFOpen(path.c_str(), "w");
	TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
	TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
	TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
	TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
	TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
	TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
	TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
	std::vector<std::uint8_t> row(width * 3);
	for (int y = 0; y < height; ++y) {
		for (int x = 0; x < width; ++x) {
			const std::uint8_t *p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
			row[x * 3] = p[2];
			row[x * 3 + 1] = p[1];
			row[x * 3 + 2] = p[0];
		}
		TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0);
	}
	TIFFClose(tiff);
}

int renderStack(const fs::path &dir)
{
	// The same stack as the merge's own benchmark: the RZ47's highest zoom, 20 planes half a
	// depth of field apart around the surface.
	const KXSimulators::Specimen specimen(1);
	const KXSimulators::StationOptics optics(KXSimulators::MicroscopeSimulator::Model::RZ47, 0, width);
	const KXSimulators::StationCamera camera(specimen, optics, width, height, 4);
	KXSimulators::StationTruth truth;
	truth.x = 25000;
	truth.y = 25000;
	truth.zoomPosition = 0;
	const auto heights = camera.heightMap(truth);
	const auto [lowest, highest] = std::minmax_element(heights.begin(), heights.end());
	constexpr int planes = 20;
	const double step = std::max(optics.depthOfField(0) / 2, (*highest - *lowest + 4 * optics.depthOfField(0)) / (planes - 1));
	const double first = (*lowest + *highest) / 2 - step * (planes - 1) / 2;
	KXMediaKit::DatasetLayout layout;
	layout.width = width;
	layout.height = height;
	layout.pixelType = KXMediaKit::DatasetPixelType::rgb8;
	layout.sizeZ = planes;
	layout.scale = KXMediaKit::ImageScale::square(optics.pixelSize(0));
	layout.focusStepMicrometres = step;
	fs::remove(dir / "stack.ome.tif");
	auto writer = KXMediaKit::DatasetWriter::create(KXBase::URL::fileURL(dir / "stack.ome.tif"), layout);
	if (!writer)
		return 1;
	for (int k = 0; k < planes; ++k) {
		truth.focus = first + k * step;
		const auto frame = camera.render(truth, static_cast<std::uint64_t>(k + 1));
		KXMediaKit::DatasetPlane plane;
		plane.z = k;
		plane.positionZMicrometres = truth.focus;
		if (!writer->writePlane(frame.pixels, width * 4, KXMediaKit::DatasetWriter::PlaneFormat::bgra8, plane))
			return 1;
		char name[32];
		std::snprintf(name, sizeof name, "plane-%02d.tif", k);
		writeRgbTiff(dir / name, frame.pixels);
	}
	if (!writer->finish())
		return 1;
	writeRgbTiff(dir / "all-in-focus.tif", camera.allInFocus(truth));
	std::printf("planes=%d step=%.2f\n", planes, step);
	return 0;
}

/// The first page of a TIFF as BGRA, whatever its layout, through libtiff's RGBA reader.
std::vector<std::uint8_t> readBgra(const fs::path &path, int &w, int &h)
{
	TIFF *tiff = TIFFOpen(path.c_str(), "r");
	if (!tiff)
		return {};
	std::uint32_t tw = 0, th = 0;
	TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &tw);
	TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &th);
	std::vector<std::uint32_t> raster(static_cast<std::size_t>(tw) * th);
	TIFFReadRGBAImageOriented(tiff, tw, th, raster.data(), ORIENTATION_TOPLEFT, 0);
	TIFFClose(tiff);
	w = static_cast<int>(tw);
	h = static_cast<int>(th);
	std::vector<std::uint8_t> out(raster.size() * 4);
	for (std::size_t i = 0; i < raster.size(); ++i) {
		out[4 * i] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
		out[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
		out[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
		out[4 * i + 3] = 255;
	}
	return out;
}

int similarity(const fs::path &reference, const fs::path &file)
{
	int rw = 0, rh = 0, fw = 0, fh = 0;
	const auto a = readBgra(reference, rw, rh), b = readBgra(file, fw, fh);
	const auto ssim = structuralSimilarity({ a.data(), rw, rh, rw * 4, ImageView::PixelFormat::bgra8 },
					       { b.data(), fw, fh, fw * 4, ImageView::PixelFormat::bgra8 });
	if (!ssim) {
		std::fprintf(stderr, "%s\n", ssim.error().c_str());
		return 1;
	}
	std::printf("ssim=%.4f\n", *ssim);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (VIPS_INIT(argv[0]))
		vips_error_exit("init");
	const std::string mode = argc > 1 ? argv[1] : "";
	if (mode == "grid" && argc == 4)
		return renderGrid(std::atoi(argv[2]), argv[3]);
	if (mode == "stitch" && argc == 4)
		return stitch(std::atoi(argv[2]), argv[3]);
	if (mode == "vips" && argc == 4)
		return vipsChain(std::atoi(argv[2]), argv[3]);
	if (mode == "stack" && argc == 3)
		return renderStack(argv[2]);
	if (mode == "ssim" && argc == 4)
		return similarity(argv[2], argv[3]);
	std::fprintf(stderr, "usage: kx-bench-stitch grid|stitch|vips N DIR | stack DIR | ssim REFERENCE FILE\n");
	return 2;
}
