// Reads arbitrary bytes as a station camera's hello and frame headers, as the camera library
// reads them from the socket. A hello kept has a size within the maximum and a rate from 1/1000
// to 1000 frames per second, and a frame header is kept only when it announces exactly one
// picture of the hello's size.
#include "FuzzCheck.h"

#include "capture/StationFeedProtocol.h"

#include <cstdint>
#include <cstring>
#include <span>

using namespace KXCameraKit::Capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::span<const std::uint8_t> bytes(data, size);
	const auto hello = StationFeedProtocol::parseHello(bytes.first(std::min(size, StationFeedProtocol::headerSize)));
	if (!hello)
		return 0;
	fuzzCheck(hello->width >= 1 && hello->width <= StationFeedProtocol::maximumSide);
	fuzzCheck(hello->height >= 1 && hello->height <= StationFeedProtocol::maximumSide);
	fuzzCheck(hello->frameRate() >= 0.001 && hello->frameRate() <= 1000);
	fuzzCheck(hello->frameBytes() == std::size_t{ hello->width } * hello->height * 4);
	for (std::size_t offset = StationFeedProtocol::headerSize; offset + StationFeedProtocol::headerSize <= size;
	     offset += StationFeedProtocol::headerSize) {
		const auto header = bytes.subspan(offset, StationFeedProtocol::headerSize);
		if (!StationFeedProtocol::parseFrameHeader(header, *hello))
			continue;
		std::uint32_t announced = 0;
		for (int i = 3; i >= 0; --i)
			announced = announced << 8 | header[24 + static_cast<std::size_t>(i)];
		fuzzCheck(announced == hello->frameBytes());
		fuzzCheck(std::memcmp(header.data(), "KXFRAME1", 8) == 0);
	}
	return 0;
}
