// Datasets are written with DatasetWriter and read back with tifffile (read_dataset.py), an
// independent reader, which is the judge of what a microscopist's tools will see.
#include <KXMediaKit/DatasetWriter.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "ScratchDirectory.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

using namespace KXMediaKit;
using KXBase::URL;
using Format = DatasetWriter::PlaneFormat;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

/// What tifffile makes of the file.
json readBack(const fs::path &path)
{
	// Standard error is folded into standard output, so a Python traceback ends up in the text
	// that fails to parse and is then shown in the failure message. The single quotes keep a path
	// with spaces in one piece.
	const std::string command = std::string(KX_TEST_PYTHON) + " " + KX_TEST_READ_DATASET + " '" + path.string() + "' 2>&1";
	std::string output;
	if (FILE *pipe = ::popen(command.c_str(), "r")) {
		char chunk[4096];
		// The count fread returns drives the loop: a short last chunk is appended at its real
		// length, and 0 ends the reading.
		for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
			output.append(chunk, got);
		::pclose(pipe);
	}
	// With exceptions turned off, bad input gives a discarded value instead of a throw. An empty
	// output, as when popen fails, ends the same way.
	json result = json::parse(output, nullptr, false);
	EXPECT_FALSE(result.is_discarded()) << output;
	return result.is_discarded() ? json::object() : result;
}

// Counts bytes in the caller's memory, not in the file: bgra8 takes 4 here but only 3 per pixel
// once stored. makePlane sizes and strides its rows with this.
std::size_t memoryBytesPerPixel(Format format)
{
	switch (format) {
	case Format::grey8: return 1;
	case Format::grey16: return 2;
	case Format::rgb8: return 3;
	case Format::bgra8: return 4;
	}
	// Reached only by a value that is none of the enumerators above.
	return 1;
}

/// A plane in memory, different for every seed, and the CRC-32 of its samples as the file holds them.
struct Plane {
	std::vector<std::uint8_t> memory;
	// The stride from one row to the next, padding included, as writePlane expects it.
	std::size_t bytesPerRow = 0;
	std::uint32_t fileCrc = 0;
};

Plane makePlane(Format format, int width, int height, std::size_t rowPadding, int seed)
{
	Plane plane;
	const std::size_t pixelBytes = memoryBytesPerPixel(format);
	// For the bgra8 case, 70 pixels wide with 8 bytes of padding, this is 70 * 4 + 8 = 288 bytes,
	// of which 210 per row belong in the file.
	plane.bytesPerRow = std::size_t(width) * pixelBytes + rowPadding;
	plane.memory.resize(plane.bytesPerRow * std::size_t(height));
	std::vector<std::uint8_t> file;
	for (int y = 0; y < height; ++y) {
		for (int x = 0; x < width; ++x) {
			std::uint8_t *pixel = plane.memory.data() + std::size_t(y) * plane.bytesPerRow + std::size_t(x) * pixelBytes;
			// Each byte depends on column, row, sample and seed, so swapped samples, shifted rows
			// or mixed-up planes change the checksum. At x = 1, y = 2, k = 1 and seed 0 it is 7 +
			// 26 + 31 + 0 + 2 = 66; larger sums wrap at 256.
			for (std::size_t k = 0; k < pixelBytes; ++k)
				pixel[k] = std::uint8_t(x * 7 + y * 13 + int(k) * 31 + seed * 17 + (x * y) % 11);
			// The file holds red, green, blue: the first and third bytes change places and the
			// fourth is dropped. The checksum is taken over this order, so a writer that skipped
			// the swap would fail.
			if (format == Format::bgra8)
				file.insert(file.end(), { pixel[2], pixel[1], pixel[0] });
			else
				file.insert(file.end(), pixel, pixel + pixelBytes);
		}
		// Padding that must not reach the file.
		std::fill_n(plane.memory.data() + std::size_t(y) * plane.bytesPerRow + std::size_t(width) * pixelBytes, rowPadding, 0xEE);
	}
	plane.fileCrc = std::uint32_t(::crc32(0, file.data(), uInt(file.size())));
	return plane;
}

// Derives a plane's metadata purely from its place. Tests call it once to write and again with the
// indices read back, so no table of expected values is needed.
DatasetPlane placed(int z, int c, int t, int position)
{
	DatasetPlane plane;
	plane.z = z;
	plane.c = c;
	plane.t = t;
	plane.position = position;
	// The factors for time, position and focus step differ so much that small indices cannot stand
	// in for one another: t = 1, position = 1, z = 1 gives 2.640625. The channel shows up in the
	// exposure instead.
	plane.deltaTSeconds = t * 2.5 + position * 0.125 + z * 0.015625;
	plane.exposureSeconds = 0.012 + c * 0.001;
	plane.positionXMicrometres = 1000 + position * 512.5;
	plane.positionYMicrometres = -250.25 - position;
	// Steps by 2.0 per focus step, the same as the focusStepMicrometres of the round-trip layout.
	plane.positionZMicrometres = 40 + z * 2.0;
	return plane;
}

// Attributes arrive as strings, as they stand in the XML, and are converted here. A missing one
// records a failure and yields -1, so the test goes on and reports the rest too.
double number(const json &attributes, const char *name)
{
	EXPECT_TRUE(attributes.contains(name)) << name << " missing in " << attributes.dump();
	return attributes.contains(name) ? std::stod(attributes[name].get<std::string>()) : -1;
}

// Drops any fraction, and passes on the -1 that number() gives for a missing attribute.
int integer(const json &attributes, const char *name)
{
	return int(number(attributes, name));
}

// Fields not set here keep DatasetLayout's defaults. The tests count on those being grey8 with one
// focus step, one channel and one position.
DatasetLayout smallLayout(int sizeT = 3)
{
	DatasetLayout layout;
	layout.width = 24;
	layout.height = 16;
	layout.sizeT = sizeT;
	layout.scale = ImageScale::square(0.5);
	return layout;
}

/// Writes the planes t = 0, 1, … of a grey8 single-position layout.
void writeTimePoints(DatasetWriter &writer, int count, int firstSeed = 0)
{
	for (int t = 0; t < count; ++t) {
		const Plane plane = makePlane(Format::grey8, writer.layout().width, writer.layout().height, 0, firstSeed + t);
		// A failed ASSERT leaves only this helper, not the test that called it; the test is still
		// marked as failed.
		ASSERT_TRUE(writer.writePlane(plane.memory, plane.bytesPerRow, Format::grey8, placed(0, 0, t, 0)));
	}
}

// One case of the round trip: the layout to write, followed by what the reader should report. The
// cases below fill it by position, so a field added or moved here must be matched in each of them.
struct RoundTrip {
	const char *name;
	DatasetPixelType type;
	Format format;
	DatasetCompression compression;
	// Empty means strips, and the reader must then report the pages as not tiled.
	std::optional<int> tileSize;
	int width;
	int height;
	std::size_t rowPadding;
	int sizeZ, sizeC, sizeT, positions;
	DatasetDimensionOrder order;
	std::optional<int> significantBits;
	// The compression number expected in the page's tag: 1 in the uncompressed cases, 8 in the
	// deflate ones.
	int tiffCompression;
	const char *omeType;
	// Samples per pixel in the file: 1 for grey, 3 for colour, bgra8 sources included.
	int samples;
};

class DatasetRoundTrip : public testing::TestWithParam<RoundTrip>
{
};

// Every pixel type and source format, strips and tiles with partial edge tiles, each compression,
// several focus steps, channels, time points and positions, planes arriving time point by time
// point as a runner takes them: tifffile finds every plane on its page with its pixels, its place,
// its time, exposure and stage position, and the scale and focus step with their units.
TEST_P(DatasetRoundTrip, TifffileReadsBackEveryPlaneAndItsMetadata)
{
	const RoundTrip &c = GetParam();
	ScratchDirectory scratch;
	DatasetLayout layout;
	layout.width = c.width;
	layout.height = c.height;
	layout.pixelType = c.type;
	layout.sizeZ = c.sizeZ;
	layout.sizeC = c.sizeC;
	layout.sizeT = c.sizeT;
	layout.positionCount = c.positions;
	layout.dimensionOrder = c.order;
	layout.scale = ImageScale::square(1.25);
	layout.focusStepMicrometres = 2.0;
	layout.significantBits = c.significantBits;
	layout.compression = c.compression;
	layout.tileSize = c.tileSize;
	// XML's special characters, a control character and a byte that is no UTF-8.
	layout.name = "scan <1> & \"more\"\x01\xff";
	// Comes back as 2027-01-04T07:00:00.000Z in each image's acquisition date.
	layout.acquisitionDate = std::chrono::sys_days(std::chrono::year(2027) / 1 / 4) + std::chrono::hours(7);
	const fs::path path = scratch / "run.ome.tif";
	auto writer = DatasetWriter::create(URL::fileURL(path), layout);
	ASSERT_TRUE(writer) << writer.error().message;

	std::vector<std::uint32_t> crcs;
	// Maps position, focus step, channel and time point, in that order, to the page the plane was
	// written on. The order differs from the arguments of placed().
	std::map<std::tuple<int, int, int, int>, std::uint64_t> pageOf;
	for (int t = 0; t < c.sizeT; ++t)
		for (int p = 0; p < c.positions; ++p)
			for (int ch = 0; ch < c.sizeC; ++ch)
				for (int z = 0; z < c.sizeZ; ++z) {
					// The number of planes written so far serves as the seed, so neighbouring
					// pages differ and a plane on the wrong page is noticed.
					const Plane plane = makePlane(c.format, c.width, c.height, c.rowPadding, int(crcs.size()));
					auto written = writer->writePlane(plane.memory, plane.bytesPerRow, c.format, placed(z, ch, t, p));
					ASSERT_TRUE(written) << written.error().message;
					// Taken before the checksum is appended, so the size is this plane's own
					// index: the first plane gets page 0.
					pageOf[{ p, z, ch, t }] = crcs.size();
					crcs.push_back(plane.fileCrc);
				}
	EXPECT_EQ(writer->planeCount(), crcs.size());
	ASSERT_TRUE(writer->finish());

	const json file = readBack(path);
	EXPECT_TRUE(file["ome"]);
	EXPECT_FALSE(file["bigtiff"]);
	// The reader must have nothing to complain about, even with the awkward name in the
	// description.
	EXPECT_EQ(file["warnings"], json::array());
	ASSERT_EQ(file["pages"].size(), crcs.size());
	// Pages follow the order of writing, whatever dimension order the layout declares; the
	// TiffData entries checked further down tie each page to its place.
	for (std::size_t i = 0; i < crcs.size(); ++i) {
		EXPECT_EQ(file["pages"][i]["crc"], crcs[i]) << "page " << i;
		EXPECT_EQ(file["pages"][i]["compression"], c.tiffCompression);
		EXPECT_EQ(file["pages"][i]["tiled"], c.tileSize.has_value());
	}
	ASSERT_EQ(file["images"].size(), std::size_t(c.positions));
	ASSERT_EQ(file["series"].size(), std::size_t(c.positions));
	for (int p = 0; p < c.positions; ++p) {
		const json &image = file["images"][std::size_t(p)];
		EXPECT_EQ(image["id"], "Image:" + std::to_string(p));
		// What is left of the name: the markup characters survive, the control character is gone
		// and the invalid byte has become U+FFFD.
		const std::string name = "scan <1> & \"more\"\uFFFD";
		// Positions get a numbered suffix only when there are several, so a single-position
		// dataset keeps its plain name.
		EXPECT_EQ(image["name"], c.positions > 1 ? name + " #" + std::to_string(p) : name);
		EXPECT_EQ(image["acquisitionDate"], "2027-01-04T07:00:00.000Z");
		const json &pixels = image["pixels"];
		EXPECT_EQ(integer(pixels, "SizeX"), c.width);
		EXPECT_EQ(integer(pixels, "SizeY"), c.height);
		EXPECT_EQ(integer(pixels, "SizeZ"), c.sizeZ);
		// SizeC counts samples, not channels: one rgb8 channel reads as 3. The number of Channel
		// elements, checked below, stays at sizeC.
		EXPECT_EQ(integer(pixels, "SizeC"), c.sizeC * c.samples);
		EXPECT_EQ(integer(pixels, "SizeT"), c.sizeT);
		EXPECT_EQ(pixels["Type"], c.omeType);
		EXPECT_DOUBLE_EQ(number(pixels, "PhysicalSizeX"), 1.25);
		EXPECT_DOUBLE_EQ(number(pixels, "PhysicalSizeY"), 1.25);
		EXPECT_DOUBLE_EQ(number(pixels, "PhysicalSizeZ"), 2.0);
		EXPECT_EQ(pixels["PhysicalSizeXUnit"], "µm");
		EXPECT_EQ(pixels["PhysicalSizeZUnit"], "µm");
		if (c.significantBits) {
			EXPECT_EQ(integer(pixels, "SignificantBits"), *c.significantBits);
		}
		ASSERT_EQ(image["channels"].size(), std::size_t(c.sizeC));
		EXPECT_EQ(integer(image["channels"][0], "SamplesPerPixel"), c.samples);

		// In the grey16 case this is 2 * 2 * 2 = 8 planes for each of the two positions.
		const std::size_t perPosition = std::size_t(c.sizeZ * c.sizeC * c.sizeT);
		ASSERT_EQ(image["planes"].size(), perPosition);
		ASSERT_EQ(image["tiffData"].size(), perPosition);
		for (const json &entry : image["tiffData"]) {
			const auto key = std::tuple{ p, integer(entry, "FirstZ"), integer(entry, "FirstC"), integer(entry, "FirstT") };
			// Checked before the lookup below, because operator[] on a map would insert an absent
			// key with page 0 and blur the failure.
			ASSERT_TRUE(pageOf.contains(key));
			EXPECT_EQ(integer(entry, "IFD"), int(pageOf[key]));
			EXPECT_EQ(integer(entry, "PlaneCount"), 1);
		}
		for (const json &attributes : image["planes"]) {
			// Recomputed from the indices the file gives, so the order of the Plane elements does
			// not matter.
			const DatasetPlane expected =
				placed(integer(attributes, "TheZ"), integer(attributes, "TheC"), integer(attributes, "TheT"), p);
			EXPECT_DOUBLE_EQ(number(attributes, "DeltaT"), *expected.deltaTSeconds);
			EXPECT_EQ(attributes["DeltaTUnit"], "s");
			EXPECT_DOUBLE_EQ(number(attributes, "ExposureTime"), *expected.exposureSeconds);
			EXPECT_EQ(attributes["ExposureTimeUnit"], "s");
			EXPECT_DOUBLE_EQ(number(attributes, "PositionX"), *expected.positionXMicrometres);
			EXPECT_DOUBLE_EQ(number(attributes, "PositionY"), *expected.positionYMicrometres);
			EXPECT_DOUBLE_EQ(number(attributes, "PositionZ"), *expected.positionZMicrometres);
			EXPECT_EQ(attributes["PositionXUnit"], "µm");
		}
		// The series holds every sample of the position.
		std::int64_t samples = 1;
		// Multiplying the extents leaves their order out of the check, since it varies with the
		// dimension order. The bgra8 case expects 3 * 70 * 20 * 3 = 12600.
		for (const json &extent : file["series"][std::size_t(p)]["shape"])
			samples *= extent.get<std::int64_t>();
		EXPECT_EQ(samples, std::int64_t(perPosition) * c.width * c.height * c.samples);
	}
}

// The last argument turns each case's name into the test's suffix, so names must be unique and
// hold only characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
	Layouts, DatasetRoundTrip,
	testing::Values(
		RoundTrip{ "grey8Strips", DatasetPixelType::grey8, Format::grey8, DatasetCompression::none, std::nullopt, 40, 30, 0,
			   3, 1, 2, 1, DatasetDimensionOrder::XYZCT, std::nullopt, 1, "uint8", 1 },
		RoundTrip{ "grey16DeflateEdgeTiles", DatasetPixelType::grey16, Format::grey16, DatasetCompression::deflate, 16, 50,
			   35, 6, 2, 2, 2, 2, DatasetDimensionOrder::XYCZT, 12, 8, "uint16", 1 },
		RoundTrip{ "bgraUncompressedTiles", DatasetPixelType::rgb8, Format::bgra8, DatasetCompression::none, 32, 70, 20, 8, 1,
			   1, 3, 2, DatasetDimensionOrder::XYZTC, std::nullopt, 1, "uint8", 3 },
		RoundTrip{ "rgbPaddedRowsDeflateStrips", DatasetPixelType::rgb8, Format::rgb8, DatasetCompression::deflate,
			   std::nullopt, 33, 17, 5, 2, 1, 1, 1, DatasetDimensionOrder::XYZCT, std::nullopt, 8, "uint8", 3 }),
	[](const testing::TestParamInfo<RoundTrip> &info) { return std::string(info.param.name); });

// A run that ends before its plan (cancelled, or short of positions) describes what it reached:
// the time points taken, the positions visited; a plane it never took reads blank.
TEST(DatasetWriter, ARunCutShortDescribesWhatItReached)
{
	ScratchDirectory scratch;
	DatasetLayout layout = smallLayout(5);
	layout.positionCount = 3;
	layout.sizeZ = 2;
	const fs::path path = scratch / "short.ome.tif";
	auto writer = DatasetWriter::create(URL::fileURL(path), layout);
	ASSERT_TRUE(writer);
	// Listed as focus step, time point, position. Position 0 gets one full stack and half of the
	// next, position 1 is skipped, and position 2 gets the first time point only.
	for (const auto &[z, t, p] : { std::tuple{ 0, 0, 0 }, { 1, 0, 0 }, { 0, 0, 2 }, { 1, 0, 2 }, { 0, 1, 0 } }) {
		const Plane plane = makePlane(Format::grey8, layout.width, layout.height, 0, z + t + p);
		ASSERT_TRUE(writer->writePlane(plane.memory, plane.bytesPerRow, Format::grey8, placed(z, 0, t, p)));
	}
	ASSERT_TRUE(writer->finish());

	const json file = readBack(path);
	ASSERT_EQ(file["images"].size(), 2u);
	EXPECT_EQ(file["images"][0]["id"], "Image:0");
	// The id keeps the planned position number, so the skipped position leaves a gap instead of
	// shifting its successor to 1.
	EXPECT_EQ(file["images"][1]["id"], "Image:2");
	for (const json &image : file["images"]) {
		// Two of the five planned time points were reached in the run. Position 2 reports 2 as
		// well, though it has planes for the first only.
		EXPECT_EQ(integer(image["pixels"], "SizeT"), 2);
		EXPECT_EQ(integer(image["pixels"], "SizeZ"), 2);
	}
	EXPECT_EQ(file["images"][0]["planes"].size(), 3u);
	EXPECT_EQ(file["images"][1]["planes"].size(), 2u);
	EXPECT_EQ(file["pages"].size(), 5u);
	EXPECT_EQ(file["series"].size(), 2u);
}

// A writer killed after N planes (SIGKILL: no destructor, no close) leaves a file tifffile reads
// with exactly those N planes, described; killed at an arbitrary moment, every plane it describes
// is on a page and readable.
TEST(DatasetWriter, AKilledWriterLeavesAReadableFileOfWhatItWrote)
{
	for (const bool waitForN : { true, false }) {
		SCOPED_TRACE(waitForN ? "killed after N planes" : "killed while writing");
		ScratchDirectory scratch;
		const fs::path path = scratch / "killed.ome.tif";
		// Far more planes than the seven awaited, so the child still has work left when the signal
		// comes.
		constexpr int planned = 600;
		constexpr int n = 7;
		// Carries one byte from the child to the parent for each plane written.
		int progress[2];
		ASSERT_EQ(::pipe(progress), 0);
		const pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			::close(progress[0]);
			// The child runs no assertions and leaves only through _exit or the signal, so the
			// test framework's state, copied by fork, is not run down a second time.
			DatasetLayout layout = smallLayout(planned);
			layout.width = 256;
			layout.height = 200;
			layout.compression = DatasetCompression::deflate;
			auto writer = DatasetWriter::create(URL::fileURL(path), layout);
			if (!writer)
				::_exit(2);
			for (int t = 0; t < planned; ++t) {
				const Plane plane = makePlane(Format::grey8, layout.width, layout.height, 0, t);
				if (!writer->writePlane(plane.memory, plane.bytesPerRow, Format::grey8, placed(0, 0, t, 0)))
					::_exit(3);
				// Sent only after writePlane has returned, so seven bytes received mean seven
				// planes finished.
				const char tick = 't';
				std::ignore = ::write(progress[1], &tick, 1);
				// At t = 6 the seventh plane has been reported and the child sleeps until it is
				// killed, which makes the exact counts below possible.
				if (waitForN && t + 1 == n)
					::pause();
			}
			::_exit(0);
		}
		::close(progress[1]);
		// Killed at the Nth plane's report; without waiting, the writer is mid-way through another.
		int reported = 0;
		// The parent has closed its own copy of the write end, so if the child dies early, read
		// returns 0 and the loop ends instead of blocking.
		char tick;
		while (reported < n && ::read(progress[0], &tick, 1) == 1)
			++reported;
		::kill(child, SIGKILL);
		int status = 0;
		::waitpid(child, &status, 0);
		::close(progress[0]);
		// A normal exit means the child was not cut off: status 2 for a failed create, 3 for a
		// refused plane, 0 for the whole plan written. Waiting for it first also ensures the file
		// no longer changes.
		ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
		ASSERT_EQ(reported, n);

		const json file = readBack(path);
		ASSERT_EQ(file["images"].size(), 1u);
		const json &image = file["images"][0];
		const std::size_t described = image["planes"].size();
		EXPECT_EQ(image["tiffData"].size(), described);
		// The description gives the time points reached, not the 600 planned.
		EXPECT_EQ(integer(image["pixels"], "SizeT"), int(described));
		EXPECT_DOUBLE_EQ(number(image["pixels"], "PhysicalSizeX"), 0.5);
		// The entry that is repointed lies in one memory page, so no kill cuts its write in two.
		EXPECT_EQ(file["firstDirectoryOffset"].get<std::int64_t>() % ::sysconf(_SC_PAGESIZE), 0);
		if (waitForN) {
			EXPECT_EQ(described, std::size_t(n));
			EXPECT_EQ(file["pages"].size(), std::size_t(n));
			EXPECT_EQ(file["warnings"], json::array());
		} else {
			// The child may finish more planes between its seventh report and the signal, so seven
			// is only the lower bound.
			EXPECT_GE(described, std::size_t(n));
			// The page being written when the kill came may be there, undescribed.
			EXPECT_GE(file["pages"].size(), described);
			EXPECT_LE(file["pages"].size(), described + 1);
		}
		// Page t must hold the plane made with seed t and the matching time, which shows that
		// description and pages agree after the kill. Taking the smaller count keeps both indices
		// in range.
		for (std::size_t t = 0; t < std::min<std::size_t>(described, file["pages"].size()); ++t) {
			EXPECT_EQ(file["pages"][t]["crc"], makePlane(Format::grey8, 256, 200, 0, int(t)).fileCrc) << "page " << t;
			EXPECT_DOUBLE_EQ(number(image["planes"][t], "DeltaT"), *placed(0, 0, int(t), 0).deltaTSeconds);
		}
		EXPECT_EQ(file["series"][0]["shape"][0], described);
	}
}

// The file is created exclusively: a file, or a link (even a dangling one), at the path is left as
// it is and the dataset refused.
TEST(DatasetWriter, CreationRefusesATakenName)
{
	ScratchDirectory scratch;
	writeFile(scratch / "taken.ome.tif", "someone's data");
	// The link's target does not exist; the check at the end shows that creation did not follow
	// the link and make it.
	fs::create_symlink(scratch / "nowhere", scratch / "link.ome.tif");
	for (const char *name : { "taken.ome.tif", "link.ome.tif" }) {
		SCOPED_TRACE(name);
		auto writer = DatasetWriter::create(URL::fileURL(scratch / name), smallLayout());
		ASSERT_FALSE(writer);
		EXPECT_EQ(writer.error().code, DatasetWriter::Error::Code::fileExists);
	}
	EXPECT_EQ(readFile(scratch / "taken.ome.tif"), "someone's data");
	EXPECT_FALSE(fs::exists(scratch / "nowhere"));
	auto missingDirectory = DatasetWriter::create(URL::fileURL(scratch / "no" / "x.ome.tif"), smallLayout());
	ASSERT_FALSE(missingDirectory);
	// A missing directory is told apart from a taken name: the caller gets writingFailed, not
	// fileExists.
	EXPECT_EQ(missingDirectory.error().code, DatasetWriter::Error::Code::writingFailed);
}

// Planes that do not fit are refused without harm to the dataset, which goes on taking good ones.
TEST(DatasetWriter, RefusesPlanesThatDoNotFitAndGoesOn)
{
	ScratchDirectory scratch;
	const fs::path path = scratch / "refusals.ome.tif";
	DatasetLayout layout = smallLayout(2);
	auto writer = DatasetWriter::create(URL::fileURL(path), layout);
	ASSERT_TRUE(writer);
	// Fits the layout exactly, at 24 * 16 = 384 bytes, and is reused in the refusals so that each
	// has only its named flaw.
	const Plane good = makePlane(Format::grey8, layout.width, layout.height, 0, 1);
	ASSERT_TRUE(writer->writePlane(good.memory, good.bytesPerRow, Format::grey8, placed(0, 0, 0, 0)));

	const std::span<const std::uint8_t> all(good.memory);
	// Most cases aim at time point 1, which stays free until the good plane is written there after
	// the loop. The short memory is 383 bytes.
	struct Refusal {
		const char *what;
		std::span<const std::uint8_t> memory;
		std::size_t bytesPerRow;
		Format format;
		DatasetPlane plane;
	};
	for (const Refusal &r : {
		     Refusal{ "written before", all, good.bytesPerRow, Format::grey8, placed(0, 0, 0, 0) },
		     Refusal{ "time point past the plan", all, good.bytesPerRow, Format::grey8, placed(0, 0, 2, 0) },
		     Refusal{ "negative focus step", all, good.bytesPerRow, Format::grey8, placed(-1, 0, 1, 0) },
		     Refusal{ "position past the plan", all, good.bytesPerRow, Format::grey8, placed(0, 0, 1, 1) },
		     Refusal{ "channel past the plan", all, good.bytesPerRow, Format::grey8, placed(0, 1, 1, 0) },
		     Refusal{ "wrong pixel format", all, good.bytesPerRow, Format::grey16, placed(0, 0, 1, 0) },
		     Refusal{ "memory one byte short", all.first(all.size() - 1), good.bytesPerRow, Format::grey8, placed(0, 0, 1, 0) },
		     Refusal{ "rows shorter than a row", all, good.bytesPerRow - 1, Format::grey8, placed(0, 0, 1, 0) },
	     }) {
		auto refused = writer->writePlane(r.memory, r.bytesPerRow, r.format, r.plane);
		ASSERT_FALSE(refused) << r.what;
		EXPECT_EQ(refused.error().code, DatasetWriter::Error::Code::invalidPlane) << r.what;
	}
	// Succeeds only if none of the refused calls claimed this place.
	ASSERT_TRUE(writer->writePlane(good.memory, good.bytesPerRow, Format::grey8, placed(0, 0, 1, 0)));
	ASSERT_TRUE(writer->finish());
	// After finish the writer takes no more planes, and the file keeps its two pages.
	EXPECT_FALSE(writer->writePlane(good.memory, good.bytesPerRow, Format::grey8, placed(0, 0, 1, 0)));
	EXPECT_EQ(readBack(path)["pages"].size(), 2u);
}

// A long run outgrows the room the first page keeps for its description; the description moves
// to the end of the file, and every plane stays described.
TEST(DatasetWriter, ALongRunsDescriptionOutgrowsItsRoom)
{
	ScratchDirectory scratch;
	const fs::path path = scratch / "long.ome.tif";
	DatasetLayout layout = smallLayout(1200);
	layout.width = 8;
	layout.height = 8;
	auto writer = DatasetWriter::create(URL::fileURL(path), layout);
	ASSERT_TRUE(writer);
	writeTimePoints(*writer, 1200);
	ASSERT_TRUE(writer->finish());
	const json file = readBack(path);
	ASSERT_EQ(file["images"].size(), 1u);
	EXPECT_EQ(file["images"][0]["planes"].size(), 1200u);
	EXPECT_EQ(file["pages"].size(), 1200u);
	// writeTimePoints uses the time point as seed, so the last page is compared with seed 1199.
	EXPECT_EQ(file["pages"][1199]["crc"], makePlane(Format::grey8, 8, 8, 0, 1199).fileCrc);
	EXPECT_DOUBLE_EQ(number(file["images"][0]["planes"][1199], "DeltaT"), *placed(0, 0, 1199, 0).deltaTSeconds);
}

// A plan that could pass 4 GB is written as BigTIFF from its first plane; a small one is not.
TEST(DatasetWriter, BigTiffWhenThePlanCouldPassFourGigabytes)
{
	DatasetLayout large;
	large.width = 4096;
	large.height = 4096;
	large.pixelType = DatasetPixelType::grey16;
	large.sizeT = 200;
	// One plane is 4096 * 4096 * 2 bytes, or 32 MiB, so 200 of them come to 6.25 GiB.
	EXPECT_TRUE(large.needsBigTiff());
	EXPECT_FALSE(smallLayout().needsBigTiff());
	DatasetLayout nearLimit = large;
	nearLimit.sizeT = 64; // 2 GiB of pixels
	EXPECT_FALSE(nearLimit.needsBigTiff());

	ScratchDirectory scratch;
	const fs::path path = scratch / "big.ome.tif";
	auto writer = DatasetWriter::create(URL::fileURL(path), large);
	ASSERT_TRUE(writer);
	EXPECT_TRUE(writer->isBigTiff());
	std::vector<std::uint8_t> pixels(std::size_t(4096) * 4096 * 2, 0x12);
	// Two planes are only 64 MiB, so the BigTIFF format found on reading back comes from the plan,
	// not from the size reached.
	for (int t = 0; t < 2; ++t)
		ASSERT_TRUE(writer->writePlane(pixels, 4096 * 2, Format::grey16, placed(0, 0, t, 0)));
	ASSERT_TRUE(writer->finish());
	const json file = readBack(path);
	EXPECT_TRUE(file["bigtiff"]);
	EXPECT_EQ(file["pages"].size(), 2u);
	EXPECT_EQ(integer(file["images"][0]["pixels"], "SizeT"), 2);
}

TEST(DatasetWriter, RefusesLayoutsItCannotWrite)
{
	// Applies one change to a fresh copy of the small layout, so each case has a single reason to
	// be refused.
	const auto with = [](auto change) {
		DatasetLayout layout = smallLayout();
		change(layout);
		return layout;
	};
	for (const auto &[what, layout] : {
		     std::pair{ "no width", with([](DatasetLayout &l) { l.width = 0; }) },
		     std::pair{ "no focus steps", with([](DatasetLayout &l) { l.sizeZ = 0; }) },
		     std::pair{ "no positions", with([](DatasetLayout &l) { l.positionCount = -1; }) },
		     std::pair{ "tiles of 20", with([](DatasetLayout &l) { l.tileSize = 20; }) },
		     std::pair{ "a focus step of 0", with([](DatasetLayout &l) { l.focusStepMicrometres = 0.0; }) },
		     std::pair{ "9 significant bits of 8", with([](DatasetLayout &l) { l.significantBits = 9; }) },
		     std::pair{ "more names than channels", with([](DatasetLayout &l) { l.channelNames = { "a", "b" }; }) },
		     std::pair{ "too many planes", with([](DatasetLayout &l) { l.sizeT = 2'000'000; }) },
	     }) {
		// The layout reports its own flaw, and create must refuse it with invalidLayout before any
		// file appears at the path.
		EXPECT_TRUE(layout.invalidity()) << what;
		ScratchDirectory scratch;
		auto writer = DatasetWriter::create(URL::fileURL(scratch / "x.ome.tif"), layout);
		ASSERT_FALSE(writer) << what;
		EXPECT_EQ(writer.error().code, DatasetWriter::Error::Code::invalidLayout);
		EXPECT_FALSE(fs::exists(scratch / "x.ome.tif")) << what;
	}
	// The unchanged layout is valid, so the refusals above are due to the changes alone.
	EXPECT_FALSE(smallLayout().invalidity());
}

// A dataset that got no plane has no page for a reader; it is not left behind.
TEST(DatasetWriter, ADatasetWithoutPlanesLeavesNoFile)
{
	ScratchDirectory scratch;
	const fs::path path = scratch / "empty.ome.tif";
	{
		// The inner scope ends the writer's life without a call to finish; it is the destructor
		// that removes the file.
		auto writer = DatasetWriter::create(URL::fileURL(path), smallLayout());
		ASSERT_TRUE(writer);
		// The file exists from create on, so its absence afterwards shows a removal and not a file
		// that was never made.
		EXPECT_TRUE(fs::exists(path));
	}
	EXPECT_FALSE(fs::exists(path));
}

} // namespace
