#pragma once

#include <KXBase/Data.h>
#include <KXBase/Result.h>
#include <KXBase/URL.h>
#include <KXMediaKit/BitmapFileType.h>
#include <KXMediaKit/Export.h>
#include <KXMediaKit/Image.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace KXMediaKit {

/// Why an image could not be encoded or written; the case index is the error code.
enum class ImageConverterError {
	/// The image has no pixels, or a source file is not a readable still image.
	invalidInput = 0,
	/// The destination's extension names none of the six bitmap file types.
	invalidOutputFormat = 1,
	/// The encoder for the type could not be made or refused the image.
	unableToCreateData = 2,
	/// write(): encoding failed for any reason, or the file could not be written.
	unableToWriteFile = 3,
};

/// The error code of a case (its index). Any thread.
KXMEDIAKIT_EXPORT int errorCode(ImageConverterError error);
/// A short English text for a case. Any thread.
KXMEDIAKIT_EXPORT std::string_view describe(ImageConverterError error);

/// Encodes images into TIFF, BMP, GIF, JPEG, PNG or JPEG 2000 in memory and writes them to files;
/// converts image files between those formats. Stateless: any thread, one conversion per call.
///
/// The encoder settings suit camera snapshots: JPEG at quality 90 with 4:2:0 chroma, PNG at
/// zlib level 1 with the "up" filter, TIFF with zip at level 1 (lossless), JPEG 2000 with its
/// reversible (lossless) wavelet, BMP uncompressed, GIF with a 256-colour palette (the encoder
/// always dithers). Opaque images are written without an alpha channel; alpha is written
/// unassociated where the format holds it (JPEG holds none).
///
/// An image's scale goes into the file where the format has a place for it: the resolution in
/// pixels per centimetre (TIFF XResolution/YResolution, JPEG JFIF density) or per metre (PNG
/// pHYs, BMP's header, JPEG 2000's capture-resolution box; a bare .j2k codestream has none),
/// and for TIFF, PNG and JPEG the whole ImageScale::record() as the last line of the
/// description. GIF has no place for it and is written without. Loading reads it back.
class KXMEDIAKIT_EXPORT ImageConverter
{
public:
	using MetadataValue = Image::MetadataValue;
	/// Image attributes under the image library's names, handed to the encoder as they stand,
	/// after the settings above, so they may override them: "ImageDescription", "Artist",
	/// "Copyright", "DateTime", "Software", "ExposureTime" (seconds), "CompressionQuality"
	/// (JPEG, 1…100), "Exif:…" names for JPEG and TIFF. TIFF and JPEG keep the names they know;
	/// PNG keeps "ImageDescription", "Artist" and the like and stores every other string as a
	/// text chunk; BMP, GIF and JPEG 2000 keep none.
	using Metadata = Image::Metadata;

	/// How write() puts the encoded file in place.
	enum class WriteOptions : unsigned {
		/// Create the file, or truncate and overwrite an existing one.
		none = 0,
		/// Fail rather than replace a file that exists; the file appears whole or not at all.
		withoutOverwriting = 1,
	};

	using WriteResult = KXBase::Result<KXBase::URL, ImageConverterError>;
	using WriteCompletion = std::function<void(WriteResult)>;

	ImageConverter() = default;
	virtual ~ImageConverter() = default;

	/// The encoded file. invalidInput for an image without pixels, unableToCreateData when the
	/// encoder fails, and for what encodingRefusal() refuses.
	virtual KXBase::Result<KXBase::Data, ImageConverterError>
	createFileData(const Image &image, const std::optional<Metadata> &metadata, BitmapFileType fileType) const;
	/// Encodes into the type named by the URL's extension alone, in any case (invalidOutputFormat,
	/// and nothing written, when it names none of the six; a ".j2k" file gets a bare JPEG 2000
	/// codestream, ".jp2" and the other aliases the JP2 file format) and writes the file; every other failure is
	/// unableToWriteFile. Gives the URL written.
	virtual WriteResult write(const Image &image, const std::optional<Metadata> &metadata, const KXBase::URL &url,
				  WriteOptions options = WriteOptions::none) const;
	/// Why an image cannot be encoded into a type with the metadata, before any encoder runs: JPEG
	/// 2000 of an image under 32 pixels wide or high (the encoder cannot make one), GIF of more
	/// pixels than ImageLimits::maximumGifPixelCount (its writer overflows), JPEG whose text
	/// (the description with the scale record, and every other text field) passes
	/// ImageLimits::maximumJpegTextBytes (its segments cannot hold it whole, and text is never
	/// cut or dropped). Nothing when it can be tried. Any thread.
	static std::optional<std::string> encodingRefusal(const Image &image, const std::optional<Metadata> &metadata,
							  BitmapFileType fileType);
	/// Loads the source (invalidInput when it is no still image of a readable format) and writes
	/// it with its scale, where both formats have a place for one, and no other metadata.
	virtual WriteResult convert(const KXBase::URL &source, const KXBase::URL &destination) const;

	/// write() on a worker thread, for the formats whose 4K frames take near a second (PNG, GIF,
	/// JPEG 2000); the completion runs on the main queue. Any thread.
	static void writeAsync(Image image, std::optional<Metadata> metadata, KXBase::URL url, WriteOptions options,
			       WriteCompletion completion);
};

} // namespace KXMediaKit
