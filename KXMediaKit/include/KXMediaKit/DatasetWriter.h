#pragma once

#include <KXMediaKit/DatasetLayout.h>
#include <KXMediaKit/Export.h>

#include <KXBase/Result.h>
#include <KXBase/URL.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace KXMediaKit {

/// Writes one acquisition as an OME-TIFF: one page per plane, written as each plane arrives, and
/// the OME-XML in the first page's description (image sizes, physical pixel size, focus step,
/// and per plane its z, channel, time point, time since the start, exposure and stage position,
/// and the page that holds it). BigTIFF when the layout could pass 4 GB.
///
/// The file is readable at every moment: after each plane the description is written anew into
/// a room that nothing points at (the one used before, or a larger one at the end of the file),
/// and then the first page is pointed at it with one small write, so a process killed at any
/// point leaves a file that describes every plane but possibly the one it was writing. The description claims the
/// time points reached, not those planned; a plane never written has no page, which readers show
/// blank.
///
/// The file is created exclusively: a name that is taken is refused, and nothing is ever replaced.
///
/// One object is used by one thread at a time, any thread.
class KXMEDIAKIT_EXPORT DatasetWriter
{
public:
	/// Why a dataset or a plane was not written.
	struct Error {
		enum class Code {
			/// The layout cannot be written (DatasetLayout::invalidity()).
			invalidLayout,
			/// Something is at the path already; it was left as it is.
			fileExists,
			/// The plane's place or its pixels do not fit the layout, or it was written already.
			invalidPlane,
			/// The file could not be created or written; the dataset keeps the planes before.
			writingFailed,
			/// finish() was called, or an earlier write failed.
			closed,
		};
		Code code;
		/// For users.
		std::string message;
		bool operator==(const Error &) const = default;
	};

	/// How the pixels handed to writePlane() lie in memory.
	enum class PlaneFormat {
		/// For grey8 datasets.
		grey8,
		/// Native-endian 16-bit samples, for grey16 datasets.
		grey16,
		/// For rgb8 datasets.
		rgb8,
		/// A camera's frames, for rgb8 datasets; the fourth byte is padding and not stored.
		bgra8,
	};

	/// Creates the file at the path, which must not exist, and writes nothing else yet.
	static KXBase::Result<DatasetWriter, Error> create(const KXBase::URL &url, const DatasetLayout &layout);

	DatasetWriter(DatasetWriter &&) noexcept;
	DatasetWriter &operator=(DatasetWriter &&) noexcept;
	/// Finishes the file if finish() was not called.
	~DatasetWriter();

	/// Appends one plane: height rows of width pixels, rows bytesPerRow apart. Refused when the
	/// format does not suit the layout's pixel type, the memory is too short, the plane's place
	/// lies outside the layout or was written before. Once a write to the file fails, every later
	/// one is refused.
	KXBase::Result<void, Error> writePlane(std::span<const std::uint8_t> memory, std::size_t bytesPerRow,
					       PlaneFormat format, const DatasetPlane &plane);
	/// Records a note of the run (a key and its text, in the metadata's map annotation): it reaches
	/// the file with the next plane's description, or at finish().
	KXBase::Result<void, Error> addNote(const std::string &key, const std::string &value);
	/// Writes the last description and closes the file; later writes are refused.
	KXBase::Result<void, Error> finish();

	const KXBase::URL &url() const;
	const DatasetLayout &layout() const;
	/// The planes written so far.
	std::uint64_t planeCount() const;
	bool isBigTiff() const;

private:
	DatasetWriter(const KXBase::URL &url, const DatasetLayout &layout);
	class Private;
	std::unique_ptr<Private> d_;
};

} // namespace KXMediaKit
