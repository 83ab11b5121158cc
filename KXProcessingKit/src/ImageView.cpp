/*
 * Checks that a picture view, or a region of one, can be read by plain pointer arithmetic, and
 * says in words what is wrong if not.
 */
#include <KXProcessingKit/ImageView.h>

namespace KXProcessingKit {

namespace {

std::string sizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

} // namespace

/// Any thread.
KXBase::Result<void, std::string> ImageView::validity() const
{
	if (!pixels)
		return KXBase::Failure(std::string("no pixels"));
	if (width <= 0 || height <= 0)
		return KXBase::Failure("size " + sizeText(width, height) + " is empty");
	// Multiplied in pointer width, so a very wide picture does not overflow an int.
	const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(width) * bytesPerPixel(format);
	// Longer rows are allowed as padding. A negative stride fails here, since rowBytes is
	// positive.
	if (bytesPerRow < rowBytes)
		return KXBase::Failure("bytes per row " + std::to_string(bytesPerRow) + " is less than " +
				       std::to_string(width) + " pixels × " + std::to_string(bytesPerPixel(format)) +
				       " bytes");
	return {};
}

/// Any thread.
KXBase::Result<void, std::string> ImageView::validity(const Region &region) const
{
	// Compares with the view's size alone; its pixels and stride are left to the other overload.
	if (region.width <= 0 || region.height <= 0)
		return KXBase::Failure("region " + sizeText(region.width, region.height) + " is empty");
	// Compared in 64 bits: x + width may overflow an int.
	if (region.x < 0 || region.y < 0 || std::int64_t(region.x) + region.width > width ||
	    std::int64_t(region.y) + region.height > height)
		return KXBase::Failure("region " + sizeText(region.width, region.height) + " at (" +
				       std::to_string(region.x) + ", " + std::to_string(region.y) +
				       ") is not inside the " + sizeText(width, height) + " picture");
	return {};
}

} // namespace KXProcessingKit
