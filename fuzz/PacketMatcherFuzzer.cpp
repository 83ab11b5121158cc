// Feeds arbitrary byte streams to a packet matcher built from arbitrary rules, and checks it
// against the plain definition: after each byte, the shortest window ending at it that the
// rule accepts, within the last maximum-length bytes since the previous match.
#include "../KXSerial/src/PacketMatcher.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>

using KXBase::Data;
using KXSerial::PacketDescriptor;
using KXSerial::PacketDescriptorPtr;
using KXSerial::PacketMatcher;

namespace {

class Input
{
public:
	explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
	std::uint8_t byte() { return bytes_.empty() ? 0 : take(1)[0]; }
	Data data(std::size_t length) { return Data(take(length)); }
	std::span<const std::uint8_t> rest() { return take(bytes_.size()); }

private:
	std::span<const std::uint8_t> take(std::size_t length)
	{
		length = std::min(length, bytes_.size());
		auto taken = bytes_.first(length);
		bytes_ = bytes_.subspan(length);
		return taken;
	}
	std::span<const std::uint8_t> bytes_;
};

PacketDescriptorPtr makeDescriptor(Input &input)
{
	const std::uint8_t form = input.byte() % 3;
	const std::size_t maximum = input.byte() % 40;
	switch (form) {
	case 0: {
		Data prefix = input.data(input.byte() % 4);
		Data suffix = input.data(input.byte() % 4);
		return PacketDescriptor::withPrefix(std::move(prefix), std::move(suffix), maximum);
	}
	case 1:
		return PacketDescriptor::withPacketData(input.data(input.byte() % 8));
	default: {
		// A strict-looking rule over the candidate's content: first byte and a checksum.
		const std::uint8_t first = input.byte();
		const std::uint8_t modulus = std::max<std::uint8_t>(1, input.byte() % 16);
		return PacketDescriptor::withEvaluator(maximum, [=](const Data &candidate) {
			if (candidate.empty() || candidate.size() > maximum)
				std::abort(); // offered a window it must never see
			if (candidate[0] != first)
				return false;
			unsigned sum = 0;
			for (const std::uint8_t b : candidate.span())
				sum += b;
			return sum % modulus == 0;
		});
	}
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	Input input({ bytes, size });
	PacketDescriptorPtr descriptor = makeDescriptor(input);
	PacketMatcher matcher(descriptor);
	std::deque<std::uint8_t> window;
	const std::size_t maximum = descriptor->maximumPacketLength();

	for (const std::uint8_t byte : input.rest()) {
		std::optional<Data> expected;
		if (maximum > 0) {
			if (window.size() == maximum)
				window.pop_front();
			window.push_back(byte);
			for (std::size_t length = 1; length <= window.size() && !expected; ++length) {
				Data candidate;
				for (auto it = window.end() - static_cast<std::ptrdiff_t>(length); it != window.end(); ++it)
					candidate.append(*it);
				if (descriptor->matches(candidate))
					expected = std::move(candidate);
			}
			if (expected)
				window.clear();
		}
		const std::optional<Data> packet = matcher.feed(byte);
		if (packet != expected)
			std::abort();
		if (matcher.buffer().size() > maximum || matcher.buffer().size() != window.size() ||
		    !std::equal(window.begin(), window.end(), matcher.buffer().begin()))
			std::abort();
	}
	return 0;
}
