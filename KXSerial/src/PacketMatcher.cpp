#include "PacketMatcher.h"

#include <algorithm>

namespace KXSerial {

PacketMatcher::PacketMatcher(PacketDescriptorPtr descriptor) : descriptor_(std::move(descriptor))
{
	// Room for the window and as many dropped bytes, for the usual frame lengths; a huge
	// maximum grows the storage only as bytes come.
	constexpr std::size_t reservedLimit = 4096;
	storage_.reserve(std::min(descriptor_->maximumPacketLength(), reservedLimit / 2) * 2);
}

std::span<const std::uint8_t> PacketMatcher::buffer() const
{
	return std::span<const std::uint8_t>(storage_).subspan(start_);
}

void PacketMatcher::reset()
{
	storage_.clear();
	start_ = 0;
}

/// Feeds one received byte. Main thread (or whichever thread owns the matcher).
std::optional<Data> PacketMatcher::feed(std::uint8_t byte)
{
	const std::size_t capacity = descriptor_->maximumPacketLength();
	if (capacity == 0)
		return std::nullopt;

	// Keep the window contiguous: drop the oldest byte by moving the start, and compact once
	// the dropped bytes fill as much room as the window itself (amortised constant time).
	if (storage_.size() - start_ == capacity)
		++start_;
	if (start_ >= capacity) {
		storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
		start_ = 0;
	}
	storage_.push_back(byte);

	const auto length = matchingLength();
	if (!length)
		return std::nullopt;
	Data packet(buffer().last(*length));
	reset();
	return packet;
}

/// The length of the shortest packet that ends at the newest byte, if any.
std::optional<std::size_t> PacketMatcher::matchingLength() const
{
	const PacketDescriptor &rule = *descriptor_;
	const std::span<const std::uint8_t> window = buffer();
	const std::size_t shortest = rule.minimumLength();
	if (window.size() < shortest)
		return std::nullopt;

	// Every candidate ends at the newest byte, so a suffix that does not end the window rules
	// them all out at once; this check keeps the common case of a byte mid-frame cheap.
	if (rule.form_ == PacketDescriptor::Form::PrefixSuffix) {
		const auto suffix = rule.suffix_.span();
		if (!std::equal(suffix.begin(), suffix.end(), window.end() - suffix.size()))
			return std::nullopt;
	}
	// An exact packet has one length only.
	const std::size_t longest = rule.form_ == PacketDescriptor::Form::ExactPacket ? shortest : window.size();
	for (std::size_t length = shortest; length <= longest; ++length) {
		if (rule.matchesWindow(window.last(length)))
			return length;
	}
	return std::nullopt;
}

} // namespace KXSerial
