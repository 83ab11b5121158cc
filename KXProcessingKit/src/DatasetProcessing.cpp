/*
 * Runs two whole jobs from a dataset file to a written mosaic: stitching stage positions and
 * merging a focus stack. Each opens its own reader, lets the grid code choose the planes, hands
 * them to the stitcher or stacker and writes the result. Errors come back as text, mostly with the
 * dataset's path in front. The progress callback may be empty; otherwise it gets a step's name and
 * counts, and its false is passed on as the wish to stop.
 */
#include <KXProcessingKit/DatasetProcessing.h>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace KXProcessingKit {

namespace {

/// The merged picture or depth map as a mosaic of one tile.
KXBase::Result<void, std::string> writeSingle(const std::filesystem::path &out, const Picture &picture, const MosaicWriter::Options &options,
					      const ProcessingProgress &progress)
{
	// The writer takes a layout and a tile loader, so one picture becomes a layout whose only tile
	// covers the full size; the loader ignores the index it is given.
	GridStitcher::Layout single;
	single.tileWidth = single.width = picture.width;
	single.tileHeight = single.height = picture.height;
	single.tiles = { { 0, 0, true } };
	return MosaicWriter(options).write(
		out, single, [&](std::size_t) -> KXBase::Result<Picture, std::string> { return picture; },
		[&](std::size_t done, std::size_t total) { return !progress || progress("write", done, total); });
}

} // namespace

/// Any thread; blocks.
KXBase::Result<DatasetStitch, std::string> stitchDataset(const std::filesystem::path &dataset, const std::filesystem::path &out,
							 const GridStitcher::Options &stage, MosaicWriter::Options writing,
							 const ProcessingProgress &progress)
{
	auto reader = DatasetReader::open(dataset);
	if (!reader)
		return KXBase::Failure(reader.error());
	auto grid = datasetGrid(reader->description());
	if (!grid)
		return KXBase::Failure(dataset.string() + ": " + grid.error());
	// Registration and writing share this loader, which reads a plane from the file at each call.
	// It refers to the reader and the grid, so both must stay in place until writing is done.
	const auto load = [&](std::size_t i) { return reader->readPlane(grid->planes[i].first, grid->planes[i].second); };
	auto layout = GridStitcher(stage).solve(grid->tiles, grid->tileWidth, grid->tileHeight, load, [&](std::size_t done, std::size_t total) {
		return !progress || progress("register", done, total);
	});
	if (!layout)
		return KXBase::Failure(dataset.string() + ": " + layout.error());
	// Replaces whatever pixel size the caller set with the dataset's own.
	writing.pixelSizeMicrometres = grid->pixelSize;
	if (const auto written = MosaicWriter(writing).write(out, *layout, load, [&](std::size_t done, std::size_t total) {
		    return !progress || progress("write", done, total);
	    });
	    !written)
		return KXBase::Failure(written.error());
	// The grid can be moved from only here, after the last use of the loader that looks planes up
	// in it.
	return DatasetStitch{ std::move(*grid), std::move(*layout) };
}

/// Any thread; blocks.
KXBase::Result<FocusStacker::Merged, std::string> mergeDatasetStack(const std::filesystem::path &dataset, const std::filesystem::path &out,
								    const std::filesystem::path &depthOut, FocusStacker::Options stacking,
								    MosaicWriter::Options writing, const ProcessingProgress &progress, std::size_t image)
{
	// Refused before the dataset is opened, as the depth map is written second and would replace
	// the picture.
	if (!depthOut.empty() && depthOut == out)
		return KXBase::Failure(std::string("the depth map and the picture cannot go to one file"));
	auto reader = DatasetReader::open(dataset);
	if (!reader)
		return KXBase::Failure(reader.error());
	const auto planes = datasetFocusStack(reader->description(), image);
	if (!planes)
		return KXBase::Failure(dataset.string() + ": " + planes.error());
	FocusStacker stacker(stacking);
	for (std::size_t k = 0; k < planes->size(); ++k) {
		const auto plane = reader->readPlane(image, (*planes)[k]);
		if (!plane)
			return KXBase::Failure(plane.error());
		if (const auto added = stacker.add(plane->view()); !added)
			return KXBase::Failure(dataset.string() + ": " + added.error());
		// A stop here comes before any output is written, so nothing has to be removed.
		if (progress && !progress("merge", k + 1, planes->size()))
			return KXBase::Failure(std::string("cancelled"));
	}
	auto merged = stacker.merged();
	if (!merged)
		return KXBase::Failure(merged.error());
	writing.pixelSizeMicrometres = reader->description().images[image].physicalSizeX;
	if (const auto written = writeSingle(out, { merged->width, merged->height, merged->format, merged->pixels }, writing, progress); !written)
		return KXBase::Failure(written.error());
	if (!depthOut.empty()) {
		// At least 1, since datasetFocusStack refuses fewer than two planes; the division below
		// depends on it.
		const double last = static_cast<double>(planes->size() - 1);
		Picture depth{ merged->width, merged->height, ImageView::PixelFormat::grey8, {} };
		// Depth is scaled from plane numbers to grey: with five planes, a depth of 2 gives 2 / 4 ×
		// 255 = 127.5, stored as 128.
		depth.pixels.reserve(merged->depth.size());
		for (float d : merged->depth)
			depth.pixels.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(d / last, 0.0, 1.0) * 255)));
		if (const auto written = writeSingle(depthOut, depth, writing, progress); !written) {
			// Both or neither.
			std::error_code ignored;
			// The form with an error code does not throw on a failed removal, so the caller still
			// gets the reason the depth map was not written.
			std::filesystem::remove(out, ignored);
			return KXBase::Failure(written.error());
		}
	}
	return merged;
}

} // namespace KXProcessingKit
