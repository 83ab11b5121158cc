#pragma once

#include <KXCameraKit/Export.h>

#include <string>

namespace KXCameraKit {

/// A failure reported by the capture layer: what went wrong, and the underlying cause as text
/// (usually GStreamer's own message). A value type, usable from any thread.
class KXCAMERAKIT_EXPORT CaptureServiceError
{
public:
	enum class Code {
		/// The device is gone or its node cannot be opened.
		deviceNotAvailable,
		/// Another user holds the device.
		deviceInUse,
		/// The device and the pipeline found no common format.
		formatUnsupported,
		/// A GStreamer element that the operation needs is not installed.
		elementMissing,
		/// The session is not running, so no frame can come.
		sessionNotRunning,
		/// The output is not connected to a video input.
		noVideoConnection,
		/// The session stopped, or its input or the output was removed, before the operation ended.
		interrupted,
		/// A recording reached the longest duration its file can index.
		maximumDurationReached,
		/// The output file cannot be created or written.
		outputNotWritable,
		/// The file system ran out of space during a recording.
		noSpaceLeft,
		/// The pipeline reported an error while streaming.
		streamFailed,
		/// A recording ended before its first frame reached the file.
		nothingRecorded,
		/// The camera has no control of that name.
		unknownControl,
		/// The camera refuses the control's value now (read-only, or governed by its automatic mode).
		valueRejected,
		/// None of the above.
		unknown,
	};

	CaptureServiceError(Code code, std::string message) : code_(code), message_(std::move(message)) {}

	Code code() const { return code_; }
	/// The cause, as reported by the component that failed.
	const std::string &message() const { return message_; }
	/// The code's name and the message, for logs and users.
	std::string description() const;

	bool operator==(const CaptureServiceError &) const = default;

private:
	Code code_;
	std::string message_;
};

/// The name of a code, e.g. "deviceNotAvailable".
KXCAMERAKIT_EXPORT const char *codeName(CaptureServiceError::Code code);

} // namespace KXCameraKit
