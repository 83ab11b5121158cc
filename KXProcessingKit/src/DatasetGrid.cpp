/*
 * Turns a parsed dataset description into what stitching and focus merging need, without reading a
 * pixel. For a mosaic it checks that the images agree in size and scale, converts stage positions
 * to pixels and numbers rows and columns by clustering those positions. For a focus stack it picks
 * the planes of one image and orders them by depth. Both answer with indices into the description,
 * so a result belongs to the description it came from.
 */
#include <KXProcessingKit/DatasetReader.h>

#include <algorithm>
#include <cmath>

namespace KXProcessingKit {

namespace {

/// The index of each value's cluster, values less than `gap` apart from their neighbour in
/// order counting as one.
std::vector<int> clusters(const std::vector<double> &values, double gap)
{
	// Sorts indices rather than values, so that each cluster number can be written back at its
	// value's own place.
	std::vector<std::size_t> order(values.size());
	for (std::size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
	std::vector<int> out(values.size());
	int cluster = 0;
	for (std::size_t k = 0; k < order.size(); ++k) {
		// Only neighbours in order are compared, so a chain of small steps stays one cluster: with
		// a gap of 500, the values 0, 400 and 800 share cluster 0, while 0, 3 and 900 give 0, 0
		// and 1.
		if (k && values[order[k]] - values[order[k - 1]] > gap)
			++cluster;
		out[order[k]] = cluster;
	}
	return out;
}

} // namespace

/// Any thread.
KXBase::Result<DatasetGrid, std::string> datasetGrid(const DatasetDescription &description)
{
	const auto &images = description.images;
	if (images.size() < 2)
		return KXBase::Failure("a dataset of " + std::to_string(images.size()) + " stage position" + (images.size() == 1 ? "" : "s") +
				       " is no grid to stitch: it needs two at least");
	const auto &first = images.front();
	if (!first.physicalSizeX || !(*first.physicalSizeX > 0))
		return KXBase::Failure(std::string("the dataset has no pixel size, which stitching needs to place its tiles"));
	const double pixelX = *first.physicalSizeX, pixelY = first.physicalSizeY.value_or(pixelX);
	DatasetGrid grid;
	grid.tileWidth = first.width;
	grid.tileHeight = first.height;
	grid.pixelSize = pixelX;
	std::vector<double> xs, ys;
	for (std::size_t i = 0; i < images.size(); ++i) {
		const auto &image = images[i];
		const std::string name = "stage position " + std::to_string(i + 1);
		if (image.width != first.width || image.height != first.height)
			return KXBase::Failure(name + " is " + std::to_string(image.width) + "x" + std::to_string(image.height) + ", the first " +
					       std::to_string(first.width) + "x" + std::to_string(first.height));
		if (!image.physicalSizeX || std::abs(*image.physicalSizeX - pixelX) > 1e-3 * pixelX ||
		    std::abs(image.physicalSizeY.value_or(*image.physicalSizeX) - pixelY) > 1e-3 * pixelY)
			return KXBase::Failure(name + " has another pixel size than the first: mixed scales cannot be stitched");
		if (image.planes.empty())
			return KXBase::Failure(name + " has no planes");
		const auto &plane = image.planes.front();
		if (!plane.positionX || !plane.positionY)
			return KXBase::Failure(name + " has no stage position: a grid cannot be stitched without them");
		// Division by the pixel size gives pixels only when position and pixel size are in the
		// same unit of length.
		xs.push_back(*plane.positionX / pixelX);
		ys.push_back(*plane.positionY / pixelY);
		grid.planes.emplace_back(i, 0);
	}
	// Half a tile separates jitter from a new row: at a height of 1000, positions 0, 4 and 900
	// give rows 0, 0 and 1.
	const auto rows = clusters(ys, first.height / 2.0), columns = clusters(xs, first.width / 2.0);
	for (std::size_t i = 0; i < images.size(); ++i)
		grid.tiles.push_back({ rows[i], columns[i], xs[i], ys[i] });
	return grid;
}

/// Any thread.
KXBase::Result<std::vector<std::size_t>, std::string> datasetFocusStack(const DatasetDescription &description, std::size_t image)
{
	if (description.images.empty())
		return KXBase::Failure(std::string("the dataset has no pictures"));
	if (image >= description.images.size())
		return KXBase::Failure("the dataset has no stage position " + std::to_string(image + 1));
	const auto &planes = description.images[image].planes;
	std::vector<std::size_t> stack;
	for (std::size_t i = 0; i < planes.size(); ++i)
		if (planes[i].c == 0 && planes[i].t == 0)
			stack.push_back(i);
	// The stack holds indices into the image's planes, not TIFF pages, and runs by ascending z
	// whatever order the file lists.
	std::sort(stack.begin(), stack.end(), [&](std::size_t a, std::size_t b) { return planes[a].z < planes[b].z; });
	if (stack.size() < 2)
		return KXBase::Failure("a stack of " + std::to_string(stack.size()) + " plane" + (stack.size() == 1 ? "" : "s") +
				       " cannot be merged: it needs two focus steps at least");
	return stack;
}

} // namespace KXProcessingKit
