#include "ImageRows.h"

#include <cstring>

namespace KXMediaKit {

/// Any thread.
void ImageRows::pack(int first, int count, std::uint8_t *out) const
{
	if (order == PixelOrder::rgb) {
		std::memcpy(out, row(first), bytesPerRow * std::size_t(count));
		return;
	}
	const std::size_t red = order == PixelOrder::bgra || order == PixelOrder::bgrx ? 2 : 0;
	const std::size_t blue = 2 - red;
	const std::size_t pixelCount = std::size_t(width) * std::size_t(count);
	// One loop per channel count, so each inner loop is branch-free for the compiler.
	const auto packAs = [&]<int channels>() {
		const std::uint8_t *in = row(first);
		for (std::size_t i = 0; i < pixelCount; ++i, in += 4, out += channels) {
			out[0] = in[red];
			out[1] = in[1];
			out[2] = in[blue];
			if constexpr (channels == 4)
				out[3] = in[3];
		}
	};
	if (order == PixelOrder::rgba || order == PixelOrder::bgra)
		packAs.template operator()<4>();
	else
		packAs.template operator()<3>();
}

} // namespace KXMediaKit
