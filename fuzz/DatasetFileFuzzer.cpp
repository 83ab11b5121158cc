// Reads arbitrary bytes as an OME-TIFF file, as opening an outside mosaic or dataset in the
// viewer does: its pyramid's levels and rectangles of each, at the corners and across the
// middle. Every read either gives a picture of the size asked for or fails with a reason.
#include "FuzzCheck.h"

#include <KXProcessingKit/DatasetReader.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace KXProcessingKit;

namespace {

/// The rectangles read of a level: small enough that a claimed size never makes a read large.
constexpr int side = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	// The reader opens a path: the input goes to a file of its own for this run.
	char name[] = "/tmp/kx-dataset-fuzz-XXXXXX";
	const int descriptor = ::mkstemp(name);
	if (descriptor < 0)
		return 0;
	const bool written = ::write(descriptor, bytes, size) == static_cast<ssize_t>(size);
	::close(descriptor);
	if (written) {
		if (auto reader = DatasetReader::open(name)) {
			const auto levels = reader->levels(0, 0);
			if (levels) {
				fuzzCheck(!levels->empty());
				for (std::size_t level = 0; level < levels->size(); ++level) {
					const auto [width, height] = (*levels)[level];
					fuzzCheck(width > 0 && height > 0);
					const int w = std::min(width, side), h = std::min(height, side);
					for (const auto [x, y] : { std::array{ 0, 0 }, std::array{ width - w, height - h },
								   std::array{ (width - w) / 2, (height - h) / 2 } }) {
						const auto part = reader->readRegion(0, 0, level, x, y, w, h);
						if (part)
							fuzzCheck(part->width == w && part->height == h &&
								  part->pixels.size() == std::size_t(w) * std::size_t(h) *
												 (part->format == ImageView::PixelFormat::grey8 ? 1 : 4));
						else
							fuzzCheck(!part.error().empty());
					}
					fuzzCheck(!reader->readRegion(0, 0, level, width - w + 1, 0, w, h));
				}
				fuzzCheck(!reader->readRegion(0, 0, levels->size(), 0, 0, 1, 1));
			} else {
				fuzzCheck(!levels.error().empty());
			}
		}
	}
	std::remove(name);
	return 0;
}
