/*
 * Writes a small set of image fields as a little-endian EXIF block and reads such blocks back in
 * either byte order. Writing puts the longer values first, then the directory that points at them,
 * and last patches the directory's offset into the header. Reading is all or nothing: an unknown
 * tag, an unexpected type or a range outside the block refuses the whole block. The writer's
 * result begins with a six-byte EXIF prefix, while the reader expects its input to start at the
 * byte order mark after it.
 */
#include "ExifBlock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace KXMediaKit {

namespace {

constexpr std::uint16_t asciiType = 2;
constexpr std::uint16_t rationalType = 5;
constexpr std::size_t headerSize = 8;
constexpr std::size_t entrySize = 12;

// Low byte first, to match the "II" mark that writeExif puts in the header: 300 becomes 2C 01.
void put16(std::vector<char> &bytes, std::uint16_t value)
{
	bytes.push_back(char(value & 0xFF));
	bytes.push_back(char(value >> 8));
}

void put32(std::vector<char> &bytes, std::uint32_t value)
{
	for (int shift = 0; shift < 32; shift += 8)
		bytes.push_back(char((value >> shift) & 0xFF));
}

// The members stand in the order in which writeExif emits them, 2 + 2 + 4 + 4 bytes, which makes
// up entrySize.
struct Entry {
	std::uint16_t tag;
	std::uint16_t type;
	std::uint32_t count;
	/// The value itself when it fits in four bytes, else its offset.
	std::array<char, 4> field;
};

/// Reads numbers of one byte order, within the block.
class Reader
{
public:
	Reader(std::span<const std::uint8_t> bytes, bool little) : bytes_(bytes), little_(little) {}

	// Subtracting from the block's size, after the offset is known to lie within it, keeps a huge
	// offset or size from wrapping around in a sum.
	bool has(std::uint64_t offset, std::uint64_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
	// Takes bytes from the most significant down, so little-endian input is walked backwards. It
	// checks no bounds: callers must have asked has() about the range first.
	std::uint32_t number(std::size_t offset, std::size_t size) const
	{
		std::uint32_t value = 0;
		for (std::size_t i = 0; i < size; ++i) {
			const std::size_t at = little_ ? offset + size - 1 - i : offset + i;
			value = (value << 8) | bytes_[at];
		}
		return value;
	}
	std::span<const std::uint8_t> bytes(std::size_t offset, std::size_t size) const { return bytes_.subspan(offset, size); }

private:
	std::span<const std::uint8_t> bytes_;
	bool little_;
};

/// A float's whole part as the processor's truncating conversion gives it: the lowest int when
/// out of range, as the image library's arithmetic ends up with on such values.
int truncated(float value)
{
	// Written as a negated range so that NaN, which fails every comparison, also ends up here.
	if (!(value > -2147483648.0f && value < 2147483648.0f))
		return std::numeric_limits<int>::min();
	return int(value);
}

} // namespace

/// Any thread.
std::pair<std::uint32_t, std::uint32_t> exifRational(float value)
{
	if (value <= 0)
		return { 0, 1 };
	// A whole inverse (1, or values below 1 such as 0.5) keeps the image library's arithmetic,
	// which gives the value's whole part as the denominator.
	const double inverse = 1.0 / value;
	// The range test comes first because converting a larger double to int is undefined.
	if (inverse < 2147483648.0 && double(int(inverse)) == inverse)
		return { 1, std::uint32_t(truncated(value)) };
	std::uint32_t numerator = std::uint32_t(truncated(value));
	std::uint32_t denominator = 1;
	// Scales by ten until the fraction is negligible or the denominator reaches a million: 72.5
	// gives 725/10, while 300 stays 300/1.
	while (std::fabs(value - float(numerator)) > 0.00001f && denominator < 1000000) {
		denominator *= 10;
		value *= 10;
		numerator = std::uint32_t(truncated(value));
	}
	return { numerator, denominator };
}

/// Any thread.
std::vector<char> writeExif(const std::vector<ExifField> &fields)
{
	std::vector<char> blob{ 'E', 'x', 'i', 'f', 0, 0 };
	constexpr std::size_t tiffStart = 6;
	blob.insert(blob.end(), { 'I', 'I', 42, 0, 0, 0, 0, 0 });
	std::vector<Entry> entries;
	for (const ExifField &field : fields) {
		Entry entry{ field.tag, 0, 0, {} };
		std::vector<char> data;
		if (field.tag == ExifTag::imageDescription) {
			if (field.text.empty())
				continue;
			entry.type = asciiType;
			// The count includes the terminating zero, so "abc" counts 4 and fits in the entry,
			// while "abcd" counts 5 and is stored outside it.
			entry.count = std::uint32_t(field.text.size() + 1);
			data.assign(field.text.begin(), field.text.end());
			data.push_back(0);
		} else {
			const auto [numerator, denominator] = exifRational(field.number);
			entry.type = rationalType;
			entry.count = 1;
			put32(data, numerator);
			put32(data, denominator);
		}
		if (data.size() <= 4) {
			std::copy(data.begin(), data.end(), entry.field.begin());
		} else {
			std::vector<char> offset;
			// Offsets count from the byte order mark, not from the prefix; the first value stored
			// outside its entry is therefore at 8.
			put32(offset, std::uint32_t(blob.size() - tiffStart));
			std::copy(offset.begin(), offset.end(), entry.field.begin());
			blob.insert(blob.end(), data.begin(), data.end());
		}
		// A tag given twice keeps its first position in the directory but takes the later value.
		const auto same = std::ranges::find_if(entries, [&](const Entry &e) { return e.tag == entry.tag; });
		if (same == entries.end())
			entries.push_back(entry);
		else
			*same = entry;
	}
	const auto directory = std::uint32_t(blob.size() - tiffStart);
	put16(blob, std::uint16_t(entries.size()));
	for (const Entry &entry : entries) {
		put16(blob, entry.tag);
		put16(blob, entry.type);
		put32(blob, entry.count);
		blob.insert(blob.end(), entry.field.begin(), entry.field.end());
	}
	// A next-directory offset of zero ends the chain.
	put32(blob, 0);
	for (std::size_t i = 0; i < 4; ++i)
		blob[tiffStart + 4 + i] = char((directory >> (8 * i)) & 0xFF);
	return blob;
}

/// Any thread.
std::optional<std::vector<ExifField>> readExif(std::span<const std::uint8_t> tiff)
{
	if (tiff.size() < headerSize)
		return std::nullopt;
	const bool little = tiff[0] == 'I' && tiff[1] == 'I';
	if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
		return std::nullopt;
	const Reader reader(tiff, little);
	const std::uint32_t directory = reader.number(4, 4);
	if (!reader.has(directory, 2))
		return std::nullopt;
	const std::uint32_t count = reader.number(directory, 2);
	// Every entry lies before the block's last byte (a reader skips one that ends on it).
	if (!reader.has(directory + 2, std::uint64_t(count) * entrySize + 1))
		return std::nullopt;
	std::vector<ExifField> fields;
	for (std::uint32_t i = 0; i < count; ++i) {
		const std::size_t at = directory + 2 + i * entrySize;
		const auto tag = std::uint16_t(reader.number(at, 2));
		const std::uint32_t type = reader.number(at + 2, 2);
		const std::uint32_t values = reader.number(at + 4, 4);
		const bool known = tag == ExifTag::imageDescription || tag == ExifTag::xResolution || tag == ExifTag::yResolution;
		if (!known)
			return std::nullopt;
		// The first entry of a tag wins; later ones are skipped without checking their type or
		// value.
		if (std::ranges::any_of(fields, [&](const ExifField &field) { return field.tag == tag; }))
			continue;
		// Computed in 64 bits, as a hostile count times 8 could wrap in 32. Types other than these
		// two are refused below, whatever size they get here.
		const std::uint64_t size = type == asciiType ? values : std::uint64_t(values) * 8;
		const std::size_t offset = size <= 4 ? at + 8 : reader.number(at + 8, 4);
		if (!reader.has(offset, size))
			return std::nullopt;
		if (tag == ExifTag::imageDescription) {
			if (type != asciiType)
				return std::nullopt;
			const auto text = reader.bytes(offset, std::size_t(size));
			// Up to the first zero: the terminator and any stray one in the middle.
			const auto end = std::ranges::find(text, std::uint8_t(0));
			fields.push_back({ tag, std::string(text.begin(), end), 0 });
		} else {
			if (type != rationalType || values != 1)
				return std::nullopt;
			const std::uint32_t numerator = reader.number(offset, 4), denominator = reader.number(offset + 4, 4);
			if (denominator == 0)
				return std::nullopt;
			// Dividing as doubles keeps both 32-bit parts exact until the final rounding to float.
			fields.push_back({ tag, {}, float(double(numerator) / double(denominator)) });
		}
	}
	return fields;
}

} // namespace KXMediaKit
