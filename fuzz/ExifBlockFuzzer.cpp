// Reads arbitrary bytes as the TIFF structure of a JPEG's EXIF block, as loading an outside JPEG
// does. Checks that only the fields our reader knows come out, and that what comes out is read
// back the same from our own writer's block.
#include "FuzzCheck.h"

#include "builtincodecs/ExifBlock.h"

#include <algorithm>
#include <cstdint>
#include <span>

using namespace KXMediaKit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
	const auto fields = readExif(std::span(bytes, size));
	if (!fields)
		return 0;
	std::vector<ExifField> written;
	for (const ExifField &field : *fields) {
		fuzzCheck(field.tag == ExifTag::imageDescription || field.tag == ExifTag::xResolution ||
			  field.tag == ExifTag::yResolution);
		fuzzCheck(field.text.find('\0') == std::string::npos);
		// The writer leaves empty texts out, and a rational it stores is read back as its value.
		if (field.tag != ExifTag::imageDescription || !field.text.empty())
			written.push_back(field);
	}
	const std::vector<char> block = writeExif(written);
	fuzzCheck(block.size() > 6 && std::string_view(block.data(), 6) == std::string_view("Exif\0\0", 6));
	const auto again = readExif(std::span(reinterpret_cast<const std::uint8_t *>(block.data()) + 6, block.size() - 6));
	// The image library's arithmetic gives a whole inverse below 1 (1/128, say) a zero
	// denominator, which the writer copies and the reader leaves to a full reader.
	const bool zeroDenominator = std::ranges::any_of(written, [](const ExifField &field) {
		return field.tag != ExifTag::imageDescription && exifRational(field.number).second == 0;
	});
	fuzzCheck(bool(again) != zeroDenominator);
	if (!again)
		return 0;
	fuzzCheck(again->size() == written.size());
	for (std::size_t i = 0; i < written.size(); ++i) {
		fuzzCheck((*again)[i].tag == written[i].tag && (*again)[i].text == written[i].text);
		if (written[i].tag != ExifTag::imageDescription) {
			const auto [numerator, denominator] = exifRational(written[i].number);
			fuzzCheck((*again)[i].number == float(double(numerator) / double(denominator)));
		}
	}
	return 0;
}
