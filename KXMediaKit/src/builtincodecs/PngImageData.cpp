// A plain PNG's image data inflated with libdeflate in one call. libpng is bound to zlib's
// streaming inflate, which took most of a large PNG's decoding (about 90 of 150 ms for a 4K
// picture); libdeflate inflates a whole stream in well under half that. The row filters are then
// undone in place, in the buffer the stream was inflated into.
#include "PngImageData.h"

#include "Log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace KXMediaKit::BuiltInCodecs {

namespace {

constexpr std::string_view logCategory = "PngImageData";

constexpr std::uint32_t chunkLengthLimit = 0x7fffffff;

std::uint32_t bigEndian(const std::uint8_t *bytes)
{
	return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
}

/// The stream of the IDAT chunks from `offset` on, their CRCs checked as libpng checks them: a
/// single chunk's data where it lies, several gathered into `gathered`. Nothing when a chunk is
/// cut short, too long or damaged.
std::optional<std::span<const std::uint8_t>> imageStream(std::span<const std::uint8_t> file, std::size_t offset,
							 std::vector<std::uint8_t> &gathered)
{
	std::vector<std::span<const std::uint8_t>> pieces;
	std::size_t total = 0;
	while (file.size() - offset >= 12 && std::memcmp(file.data() + offset + 4, "IDAT", 4) == 0) {
		const std::uint32_t length = bigEndian(file.data() + offset);
		if (length > chunkLengthLimit || file.size() - offset - 12 < length)
			return std::nullopt;
		const auto typeAndData = file.subspan(offset + 4, std::size_t(length) + 4);
		const std::uint32_t crc = libdeflate_crc32(0, typeAndData.data(), typeAndData.size());
		if (crc != bigEndian(file.data() + offset + 8 + length))
			return std::nullopt;
		pieces.push_back(typeAndData.subspan(4));
		total += length;
		offset += std::size_t(length) + 12;
	}
	if (pieces.empty())
		return std::nullopt;
	if (pieces.size() == 1)
		return pieces.front();
	gathered.resize(total);
	std::size_t at = 0;
	for (const auto &piece : pieces) {
		std::memcpy(gathered.data() + at, piece.data(), piece.size());
		at += piece.size();
	}
	return std::span<const std::uint8_t>(gathered);
}

enum Filter : std::uint8_t {
	none = 0,
	sub = 1,
	up = 2,
	average = 3,
	paeth = 4
};

std::uint8_t paethPredictor(int left, int above, int aboveLeft)
{
	const int toLeft = std::abs(above - aboveLeft);
	const int toAbove = std::abs(left - aboveLeft);
	const int toAboveLeft = std::abs(left + above - 2 * aboveLeft);
	if (toLeft <= toAbove && toLeft <= toAboveLeft)
		return std::uint8_t(left);
	return std::uint8_t(toAbove <= toAboveLeft ? above : aboveLeft);
}

// Every row function below reads the filtered row at `raw` and writes the row at `out`, which may
// lie before it in the same buffer (rows are undone in place): each byte is read before any write
// can reach it, since `out` never lies after `raw`.

void unfilterRowBytewise(Filter filter, const std::uint8_t *raw, std::uint8_t *out, const std::uint8_t *prior,
			 std::size_t rowBytes, std::size_t bpp)
{
	for (std::size_t i = 0; i < rowBytes; ++i) {
		const int left = i >= bpp ? out[i - bpp] : 0;
		const int above = prior[i];
		const int aboveLeft = i >= bpp ? prior[i - bpp] : 0;
		int predictor = 0;
		switch (filter) {
		case sub:
			predictor = left;
			break;
		case up:
			predictor = above;
			break;
		case average:
			predictor = (left + above) / 2;
			break;
		case paeth:
			predictor = paethPredictor(left, above, aboveLeft);
			break;
		case none:
			break;
		}
		out[i] = std::uint8_t(raw[i] + predictor);
	}
}

void unfilterUp(const std::uint8_t *raw, std::uint8_t *out, const std::uint8_t *prior, std::size_t rowBytes)
{
	std::size_t i = 0;
#if defined(__SSE2__)
	for (; i + 16 <= rowBytes; i += 16) {
		const __m128i sum = _mm_add_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(raw + i)),
						 _mm_loadu_si128(reinterpret_cast<const __m128i *>(prior + i)));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), sum);
	}
#endif
	for (; i < rowBytes; ++i)
		out[i] = std::uint8_t(raw[i] + prior[i]);
}

#if defined(__SSE2__)
// Sub, average and Paeth depend on the pixel to the left, so RGB and RGBA rows are undone a pixel
// at a time, its channels side by side.

template<std::size_t Bpp>
__m128i loadPixel(const std::uint8_t *at)
{
	std::uint32_t value = 0;
	std::memcpy(&value, at, Bpp);
	return _mm_cvtsi32_si128(int(value));
}

template<std::size_t Bpp>
void storePixel(std::uint8_t *at, __m128i pixel)
{
	const auto value = std::uint32_t(_mm_cvtsi128_si32(pixel));
	std::memcpy(at, &value, Bpp);
}

template<std::size_t Bpp>
void unfilterPixelwise(Filter filter, const std::uint8_t *raw, std::uint8_t *out, const std::uint8_t *prior,
		       std::size_t rowBytes)
{
	const __m128i zero = _mm_setzero_si128();
	__m128i left = zero;
	if (filter == sub) {
		for (std::size_t i = 0; i < rowBytes; i += Bpp) {
			left = _mm_add_epi8(loadPixel<Bpp>(raw + i), left);
			storePixel<Bpp>(out + i, left);
		}
	} else if (filter == average) {
		const __m128i one = _mm_set1_epi8(1);
		for (std::size_t i = 0; i < rowBytes; i += Bpp) {
			const __m128i above = loadPixel<Bpp>(prior + i);
			// The rounded-up mean less the dropped half: the mean rounded down.
			const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(left, above), _mm_and_si128(_mm_xor_si128(left, above), one));
			left = _mm_add_epi8(loadPixel<Bpp>(raw + i), mean);
			storePixel<Bpp>(out + i, left);
		}
	} else {
		// In 16-bit lanes, where the distances cannot overflow.
		const __m128i lowByte = _mm_set1_epi16(0xff);
		const auto absolute = [&](__m128i value) { return _mm_max_epi16(value, _mm_sub_epi16(zero, value)); };
		const auto choose = [](__m128i mask, __m128i ifSet, __m128i otherwise) {
			return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, otherwise));
		};
		__m128i aboveLeft = zero;
		for (std::size_t i = 0; i < rowBytes; i += Bpp) {
			const __m128i above = _mm_unpacklo_epi8(loadPixel<Bpp>(prior + i), zero);
			const __m128i fromAbove = _mm_sub_epi16(above, aboveLeft);
			const __m128i fromLeft = _mm_sub_epi16(left, aboveLeft);
			const __m128i toLeft = absolute(fromAbove);
			const __m128i toAbove = absolute(fromLeft);
			const __m128i toAboveLeft = absolute(_mm_add_epi16(fromAbove, fromLeft));
			const __m128i nearest = _mm_min_epi16(toLeft, _mm_min_epi16(toAbove, toAboveLeft));
			// The left pixel wins ties, then the one above, as the format orders them.
			__m128i predictor = choose(_mm_cmpeq_epi16(toAbove, nearest), above, aboveLeft);
			predictor = choose(_mm_cmpeq_epi16(toLeft, nearest), left, predictor);
			const __m128i filtered = _mm_unpacklo_epi8(loadPixel<Bpp>(raw + i), zero);
			left = _mm_and_si128(_mm_add_epi16(filtered, predictor), lowByte);
			storePixel<Bpp>(out + i, _mm_packus_epi16(left, left));
			aboveLeft = above;
		}
	}
}
#endif

void unfilterRow(Filter filter, const std::uint8_t *raw, std::uint8_t *out, const std::uint8_t *prior,
		 std::size_t rowBytes, std::size_t bpp)
{
	if (filter == none) {
		std::memmove(out, raw, rowBytes);
		return;
	}
	if (filter == up) {
		unfilterUp(raw, out, prior, rowBytes);
		return;
	}
#if defined(__SSE2__)
	if (bpp == 3)
		return unfilterPixelwise<3>(filter, raw, out, prior, rowBytes);
	if (bpp == 4)
		return unfilterPixelwise<4>(filter, raw, out, prior, rowBytes);
#endif
	unfilterRowBytewise(filter, raw, out, prior, rowBytes, bpp);
}

struct DecompressorDeleter {
	void operator()(libdeflate_decompressor *decompressor) const { libdeflate_free_decompressor(decompressor); }
};

} // namespace

/// Any thread.
bool readPlainImageData(std::span<const std::uint8_t> file, std::size_t firstChunk, std::uint32_t width,
			std::uint32_t height, int channels, std::vector<std::uint8_t> &pixels)
{
	if (firstChunk > file.size())
		return false;
	std::vector<std::uint8_t> gathered;
	const auto stream = imageStream(file, firstChunk, gathered);
	if (!stream)
		return false;
	// libdeflate ignores the window the zlib header declares; zlib, and so libpng, holds the
	// stream to it. A stream declaring less than 32 KiB is libpng's to judge.
	constexpr unsigned fullWindow = 7;
	if (stream->size() < 2 || ((*stream)[0] >> 4) < fullWindow) {
		Log::info(logCategory, "left to libpng: the image data declares a window under 32 KiB");
		return false;
	}
	const std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
	if (!decompressor)
		return false;
	const std::size_t bpp = std::size_t(channels);
	const std::size_t rowBytes = std::size_t(width) * bpp;
	const std::size_t filteredSize = (rowBytes + 1) * height;
	pixels.resize(filteredSize);
	// No room for a byte more: a stream of any other size is libpng's to judge.
	const libdeflate_result result =
		libdeflate_zlib_decompress(decompressor.get(), stream->data(), stream->size(), pixels.data(), filteredSize, nullptr);
	if (result != LIBDEFLATE_SUCCESS) {
		Log::info(logCategory, "left to libpng: the image data does not inflate to its size (", int(result), ")");
		return false;
	}
	gathered = {};
	const std::vector<std::uint8_t> zeroRow(rowBytes);
	const std::uint8_t *prior = zeroRow.data();
	for (std::size_t y = 0; y < height; ++y) {
		const std::uint8_t *filtered = pixels.data() + y * (rowBytes + 1);
		std::uint8_t *out = pixels.data() + y * rowBytes;
		if (filtered[0] > paeth) {
			Log::info(logCategory, "left to libpng: row ", y, " has the unknown filter ", int(filtered[0]));
			return false;
		}
		unfilterRow(Filter(filtered[0]), filtered + 1, out, prior, rowBytes, bpp);
		prior = out;
	}
	pixels.resize(rowBytes * height);
	return true;
}

} // namespace KXMediaKit::BuiltInCodecs
