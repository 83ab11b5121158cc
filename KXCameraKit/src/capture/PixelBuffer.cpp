/*
 * Holds immutable BGRA pictures and the timed samples that carry them. A picture gets its bytes
 * from a fill function writing into fresh storage or from a vector moved in; both ways end in one
 * data pointer, which the accessors read whichever of the two owns the memory. Both factories
 * return null for sizes they cannot serve, so an existing picture has positive dimensions and rows
 * of at least four bytes per pixel. A sample adds times to a shared picture and is not made
 * without one.
 */
#include "PixelBufferPrivate.h"

#include <KXCameraKit/SampleBuffer.h>

namespace KXCameraKit {

class PixelBuffer::Private
{
public:
	int width = 0;
	int height = 0;
	std::size_t bytesPerRow = 0;
	// Frames copied out of a pipeline skip the zero-filling a vector would do.
	std::unique_ptr<std::uint8_t[]> storage;
	std::vector<std::uint8_t> vector;
	// Points into storage or vector, whichever was filled; the other stays empty.
	const std::uint8_t *data = nullptr;
};

class Capture::PixelBufferAccess
{
public:
	static PixelBufferPtr make(int width, int height,
				   const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill);
};

PixelBufferPtr Capture::makePixelBuffer(int width, int height,
					 const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill)
{
	return PixelBufferAccess::make(width, height, fill);
}

PixelBufferPtr Capture::PixelBufferAccess::make(int width, int height,
						 const std::function<void(std::uint8_t *bytes, std::size_t bytesPerRow)> &fill)
{
	if (width <= 0 || height <= 0)
		return nullptr;
	auto d = std::make_unique<PixelBuffer::Private>();
	d->width = width;
	d->height = height;
	// No padding: a picture 1280 pixels wide has rows of 5120 bytes.
	d->bytesPerRow = static_cast<std::size_t>(width) * 4;
	d->storage = std::make_unique_for_overwrite<std::uint8_t[]>(d->bytesPerRow * static_cast<std::size_t>(height));
	d->data = d->storage.get();
	// Must write all rows, and only during this call: afterwards the bytes are reachable as const
	// alone.
	fill(d->storage.get(), d->bytesPerRow);
	return std::shared_ptr<const PixelBuffer>(new PixelBuffer(std::move(d)));
}

std::shared_ptr<const PixelBuffer> PixelBuffer::make(int width, int height, std::size_t bytesPerRow,
						      std::vector<std::uint8_t> bytes)
{
	// The sign checks come first, since a negative width would become a huge number in the cast.
	// Padding is allowed: 2 x 2 pixels at 12 bytes per row need 24 bytes, and surplus bytes stay
	// out of bytes().
	if (width <= 0 || height <= 0 || bytesPerRow < static_cast<std::size_t>(width) * 4 ||
	    bytes.size() < bytesPerRow * static_cast<std::size_t>(height))
		return nullptr;
	auto d = std::make_unique<Private>();
	d->width = width;
	d->height = height;
	d->bytesPerRow = bytesPerRow;
	d->vector = std::move(bytes);
	// Taken after the move, so that it points at the buffer the object keeps.
	d->data = d->vector.data();
	return std::shared_ptr<const PixelBuffer>(new PixelBuffer(std::move(d)));
}

PixelBufferAttributes PixelBuffer::bgraAttributes()
{
	return {{pixelFormatTypeKey, pixelFormat32BGRA}};
}

PixelBuffer::PixelBuffer(std::unique_ptr<Private> d) : d_(std::move(d)) {}
PixelBuffer::~PixelBuffer() = default;

int PixelBuffer::width() const { return d_->width; }
int PixelBuffer::height() const { return d_->height; }
std::size_t PixelBuffer::bytesPerRow() const { return d_->bytesPerRow; }
std::uint32_t PixelBuffer::pixelFormatType() const { return pixelFormat32BGRA; }

std::span<const std::uint8_t> PixelBuffer::bytes() const
{
	// Includes any row padding, which row() leaves out.
	return {d_->data, d_->bytesPerRow * static_cast<std::size_t>(d_->height)};
}

// y must lie in 0 to height - 1, and likewise x in pixel() below the width.
std::span<const std::uint8_t> PixelBuffer::row(int y) const
{
	return {d_->data + d_->bytesPerRow * static_cast<std::size_t>(y), static_cast<std::size_t>(d_->width) * 4};
}

PixelBuffer::Pixel PixelBuffer::pixel(int x, int y) const
{
	const std::uint8_t *p = row(y).data() + static_cast<std::size_t>(x) * 4;
	return {p[0], p[1], p[2], p[3]};
}

class SampleBuffer::Private
{
public:
	PixelBufferPtr imageBuffer;
	std::chrono::nanoseconds presentationTimeStamp{};
	std::chrono::nanoseconds duration{};
};

std::shared_ptr<const SampleBuffer> SampleBuffer::make(PixelBufferPtr imageBuffer,
							std::chrono::nanoseconds presentationTimeStamp,
							std::chrono::nanoseconds duration)
{
	if (!imageBuffer)
		return nullptr;
	auto d = std::make_unique<Private>();
	d->imageBuffer = std::move(imageBuffer);
	d->presentationTimeStamp = presentationTimeStamp;
	d->duration = duration;
	return std::shared_ptr<const SampleBuffer>(new SampleBuffer(std::move(d)));
}

SampleBuffer::SampleBuffer(std::unique_ptr<Private> d) : d_(std::move(d)) {}
SampleBuffer::~SampleBuffer() = default;

std::chrono::nanoseconds SampleBuffer::presentationTimeStamp() const { return d_->presentationTimeStamp; }
std::chrono::nanoseconds SampleBuffer::duration() const { return d_->duration; }
const PixelBufferPtr &SampleBuffer::imageBuffer() const { return d_->imageBuffer; }

} // namespace KXCameraKit
