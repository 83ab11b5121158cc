#pragma once

#include <KXSerial/PacketDescriptor.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace KXSerial {

/// The receive buffer of one descriptor: bytes go in one at a time, at most the descriptor's
/// maximum length of them are kept (the oldest falls out), and after each byte the packet
/// ending at the newest byte, shortest candidate first, comes out. Not thread-safe.
class PacketMatcher
{
public:
	explicit PacketMatcher(PacketDescriptorPtr descriptor);

	const PacketDescriptorPtr &descriptor() const { return descriptor_; }
	/// Appends a byte; returns the packet it completes, which also empties the buffer.
	std::optional<Data> feed(std::uint8_t byte);
	/// Empties the buffer.
	void reset();
	/// The bytes kept, oldest first.
	std::span<const std::uint8_t> buffer() const;

private:
	std::optional<std::size_t> matchingLength() const;

	PacketDescriptorPtr descriptor_;
	/// The kept bytes are storage_[start_, end); older bytes are compacted away now and then.
	std::vector<std::uint8_t> storage_;
	std::size_t start_ = 0;
};

} // namespace KXSerial
