#pragma once

#include <KXMediaKit/Export.h>

#include <string>

namespace KXMediaKit {

/// Why a MediaManager save made no file: the step that failed and the cause as the component
/// that failed told it (an errno text, an encoder's or FFmpeg's reason). A value type, usable
/// from any thread.
class KXMEDIAKIT_EXPORT MediaSaveError
{
public:
	enum class Code {
		/// The kind has no directory.
		directoryUnset,
		/// The file type has no extension to name the file with.
		unsupportedType,
		/// The info text cannot be part of a file name.
		invalidInfo,
		/// The picture could not be encoded.
		encodingFailed,
		/// The file could not be written into the directory.
		writingFailed,
		/// The movie could not be exported into the type.
		exportFailed,
		/// A dataset's layout cannot be written.
		invalidLayout,
	};

	MediaSaveError(Code code, std::string message) : code_(code), message_(std::move(message)) {}

	Code code() const { return code_; }
	/// The cause, for users.
	const std::string &message() const { return message_; }

	bool operator==(const MediaSaveError &) const = default;

private:
	Code code_;
	std::string message_;
};

} // namespace KXMediaKit
