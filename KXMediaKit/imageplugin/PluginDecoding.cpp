#include "PluginDecoding.h"

#include "Log.h"
#include "OIIOSetup.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstring>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "PluginDecoding";

/// The bytes of a file, for a reader. OpenImageIO 2.4's own memory reader copies past the end of
/// its buffer when a reader asks for an offset beyond it (a BMP header can make it do so); this
/// one stays a memory reader, which the JPEG reader insists on, with bounded reads.
class BoundedMemoryReader final : public OIIO::Filesystem::IOMemReader
{
public:
	explicit BoundedMemoryReader(std::span<const std::uint8_t> bytes)
		: IOMemReader(bytes.data(), bytes.size()), bytes_(bytes)
	{
	}

	bool seek(std::int64_t offset) override
	{
		if (offset < 0)
			return false;
		m_pos = offset;
		return true;
	}
	std::size_t read(void *buffer, std::size_t size) override
	{
		const std::size_t count = pread(buffer, size, m_pos);
		m_pos += std::int64_t(count);
		return count;
	}
	std::size_t pread(void *buffer, std::size_t size, std::int64_t offset) override
	{
		if (offset < 0 || std::uint64_t(offset) >= bytes_.size())
			return 0;
		const std::size_t count = std::min(size, bytes_.size() - std::size_t(offset));
		std::memcpy(buffer, bytes_.data() + offset, count);
		return count;
	}

private:
	std::span<const std::uint8_t> bytes_;
};

/// Grey (and grey with alpha) spread to RGB (and RGBA).
std::vector<std::uint8_t> spreadGrey(const std::vector<std::uint8_t> &grey, bool withAlpha)
{
	const std::size_t in = withAlpha ? 2 : 1;
	const std::size_t out = withAlpha ? 4 : 3;
	const std::size_t count = grey.size() / in;
	std::vector<std::uint8_t> result(count * out);
	for (std::size_t i = 0; i < count; ++i) {
		std::fill_n(&result[i * out], 3, grey[i * in]);
		if (withAlpha)
			result[i * out + 3] = grey[i * in + 1];
	}
	return result;
}

/// The single-valued text and number attributes of a file, in the reader's order.
ImagePlugin::Attributes fileAttributes(const OIIO::ImageSpec &imageSpec)
{
	ImagePlugin::Attributes attributes;
	for (const OIIO::ParamValue &attribute : imageSpec.extra_attribs) {
		if (attribute.nvalues() != 1)
			continue;
		const std::string name = attribute.name().string();
		if (attribute.type() == OIIO::TypeDesc::STRING)
			attributes.emplace_back(name, attribute.get_string());
		else if (attribute.type() == OIIO::TypeDesc::INT)
			attributes.emplace_back(name, attribute.get_int());
		else if (attribute.type() == OIIO::TypeDesc::FLOAT)
			attributes.emplace_back(name, attribute.get_float());
	}
	return attributes;
}

std::optional<ImagePlugin::Decoded> decodeWith(const ImagePlugin::DecodeRequest &request)
{
	prepareImageIO();
	// Created by format name, not opened by file name: no other reader is ever tried.
	auto input = OIIO::ImageInput::create(request.reader);
	if (!input) {
		OIIO::geterror();
		return std::nullopt;
	}
	BoundedMemoryReader reader(request.fileData);
	// The proxy goes in by set_ioproxy: the 2.4 JPEG 2000 reader fails when it comes in the
	// configuration instead.
	input->set_ioproxy(&reader);
	OIIO::ImageSpec config;
	// Keep straight alpha as stored; the PNG, TIFF and JPEG 2000 readers multiply it into the
	// colour by default. Files that store premultiplied colour come through as they are.
	config.attribute("oiio:UnassociatedAlpha", 1);
	OIIO::ImageSpec imageSpec;
	if (!input->open(request.memoryName, imageSpec, config)) {
		Log::info(logCategory, "not decodable as ", request.reader, ": ", input->geterror());
		return std::nullopt;
	}

	const std::uint64_t pixelCount = std::uint64_t(std::max(imageSpec.width, 0)) * std::uint64_t(std::max(imageSpec.height, 0));
	if (imageSpec.width <= 0 || imageSpec.height <= 0 || imageSpec.depth != 1 || imageSpec.deep || imageSpec.nchannels <= 0 ||
	    pixelCount > request.maxPixelCount) {
		Log::info(logCategory, "refused ", imageSpec.width, "x", imageSpec.height, "x", imageSpec.nchannels);
		return std::nullopt;
	}

	const bool grey = imageSpec.nchannels < 3;
	const bool alpha = grey ? imageSpec.nchannels == 2 && imageSpec.alpha_channel == 1
				: imageSpec.nchannels >= 4 && imageSpec.alpha_channel == 3;
	const int readChannels = grey ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
	std::vector<std::uint8_t> pixels(pixelCount * std::uint64_t(readChannels));
	if (!input->read_image(0, 0, 0, readChannels, OIIO::TypeDesc::UINT8, pixels.data())) {
		Log::info(logCategory, "decoding failed: ", input->geterror());
		return std::nullopt;
	}
	if (grey)
		pixels = spreadGrey(pixels, alpha);
	return ImagePlugin::Decoded{ imageSpec.width,
				     imageSpec.height,
				     alpha ? 4 : 3,
				     std::move(pixels),
				     fileAttributes(imageSpec),
				     imageSpec.get_string_attribute("ImageDescription"),
				     imageSpec.get_string_attribute("ResolutionUnit"),
				     imageSpec.get_float_attribute("XResolution"),
				     imageSpec.get_float_attribute("YResolution") };
}

} // namespace

/// Any thread.
std::optional<ImagePlugin::Decoded> decode(const ImagePlugin::DecodeRequest &request)
{
	// Some 2.4 readers throw on malformed headers (the GIF reader's vectors, for one).
	try {
		return decodeWith(request);
	} catch (const std::exception &error) {
		Log::info(logCategory, "decoding threw: ", error.what());
		return std::nullopt;
	}
}

} // namespace KXMediaKit
