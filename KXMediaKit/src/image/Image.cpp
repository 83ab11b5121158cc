// The in-memory picture: its pixels as decoded or as handed in, and their rows for the encoders.
#include <KXMediaKit/Image.h>

#include "ImageRows.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace KXMediaKit {

Image::Image(int width, int height, int channelCount, std::shared_ptr<Storage> storage)
	: width_(width), height_(height), channelCount_(channelCount), storage_(std::move(storage)),
	  byteCount_(std::size_t(width) * std::size_t(height) * std::size_t(channelCount))
{
}

Image::Image(int width, int height, int channelCount, std::vector<std::uint8_t> pixels)
	: width_(width), height_(height), channelCount_(channelCount), byteCount_(pixels.size())
{
	storage_ = std::make_shared<Storage>();
	storage_->order = channelCount == 4 ? PixelOrder::rgba : PixelOrder::rgb;
	storage_->decoded = std::move(pixels);
}

/// Any thread.
std::span<const std::uint8_t> Image::pixels() const
{
	if (!storage_)
		return {};
	Storage &storage = *storage_;
	if (!storage.bytes)
		return storage.decoded;
	if (storage.order == PixelOrder::rgba)
		return { storage.bytes.get(), byteCount_ };
	std::call_once(storage.packedOnce, [&] {
		// Not zero-filled first: every byte is written.
		storage.packed.reset(new std::uint8_t[byteCount_]);
		ImageRows::of(*this).pack(0, height_, storage.packed.get());
	});
	return { storage.packed.get(), byteCount_ };
}

/// Any thread.
ImageRows ImageRows::of(const Image &image)
{
	const Image::Storage &storage = *image.storage_;
	const std::uint8_t *data = storage.bytes ? storage.bytes.get() : storage.decoded.data();
	return { data, std::size_t(image.width()) * pixelSize(storage.order), storage.order, image.width(), image.height() };
}

/// Any thread.
void Image::setScale(std::optional<ImageScale> scale)
{
	scale_ = scale && scale->isValid() ? std::move(scale) : std::nullopt;
}

/// Any thread.
std::optional<Image> Image::fromPixels(std::span<const std::uint8_t> memory, int width, int height,
				       std::size_t bytesPerRow, PixelFormat format, Alpha alpha)
{
	if (width <= 0 || height <= 0 || bytesPerRow < std::size_t(width) * 4)
		return std::nullopt;
	if (memory.size() < bytesPerRow * std::size_t(height - 1) + std::size_t(width) * 4)
		return std::nullopt;

	// The four bytes stay in their order: reordering a 4K frame took 15 ms on one thread, while
	// the JPEG and PNG encoders read BGRA and padded pixels at no extra cost.
	auto storage = std::make_shared<Storage>();
	const bool blueFirst = format == PixelFormat::bgra8;
	if (alpha == Alpha::ignored)
		storage->order = blueFirst ? PixelOrder::bgrx : PixelOrder::rgbx;
	else
		storage->order = blueFirst ? PixelOrder::bgra : PixelOrder::rgba;
	const std::size_t rowBytes = std::size_t(width) * 4;
	// Not zero-filled first: every byte is written below.
	storage->bytes.reset(new std::uint8_t[rowBytes * std::size_t(height)]);
	const auto copyRows = [&](int first, int end) {
		if (bytesPerRow == rowBytes) {
			std::memcpy(storage->bytes.get() + rowBytes * std::size_t(first), memory.data() + rowBytes * std::size_t(first),
				    rowBytes * std::size_t(end - first));
			return;
		}
		for (int y = first; y < end; ++y)
			std::memcpy(storage->bytes.get() + rowBytes * std::size_t(y), memory.data() + bytesPerRow * std::size_t(y),
				    rowBytes);
	};
	// Faulting in the fresh pages takes most of a large copy's time (20 ms for a 4K frame on one
	// thread), and faults on separate threads go side by side.
	constexpr std::size_t bytesPerThread = std::size_t(8) << 20;
	const int threads = int(std::min<std::size_t>(4, rowBytes * std::size_t(height) / bytesPerThread + 1));
	std::vector<std::jthread> workers;
	for (int i = 1; i < threads; ++i)
		workers.emplace_back(copyRows, height * i / threads, height * (i + 1) / threads);
	copyRows(0, height / threads);
	workers.clear();
	return Image(width, height, alpha == Alpha::ignored ? 3 : 4, std::move(storage));
}

} // namespace KXMediaKit
