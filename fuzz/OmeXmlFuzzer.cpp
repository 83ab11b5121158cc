// Reads arbitrary text as the OME-XML of a dataset another program wrote, as opening an outside
// file for stitching or merging does. Checks that every plane described lies within its image's
// sizes, and that finding a grid or a stack in what comes out never fails but with a reason.
#include "FuzzCheck.h"

#include <KXProcessingKit/DatasetReader.h>

#include <cstdint>
#include <string_view>

using namespace KXProcessingKit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	const auto description = parseOmeXml(std::string_view(reinterpret_cast<const char *>(bytes), size));
	if (!description)
		return 0;
	fuzzCheck(!description->images.empty());
	for (const auto &image : description->images) {
		fuzzCheck(image.width > 0 && image.height > 0 && image.samplesPerPixel >= 1);
		for (const auto &plane : image.planes)
			fuzzCheck(plane.z >= 0 && plane.z < image.sizeZ && plane.c >= 0 && plane.c < image.sizeC && plane.t >= 0 &&
				  plane.t < image.sizeT);
	}
	if (const auto grid = datasetGrid(*description)) {
		fuzzCheck(grid->tiles.size() == description->images.size() && grid->pixelSize > 0);
	} else {
		fuzzCheck(!grid.error().empty());
	}
	if (const auto stack = datasetFocusStack(*description))
		fuzzCheck(stack->size() >= 2);
	return 0;
}
