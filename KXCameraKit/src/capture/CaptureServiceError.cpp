/*
 * Turns error codes into their names, and whole errors into the one-line text that the session
 * writes to its log.
 */
#include <KXCameraKit/CaptureServiceError.h>

namespace KXCameraKit {

const char *codeName(CaptureServiceError::Code code)
{
	using Code = CaptureServiceError::Code;
	// There is no default case, so compilers can warn when a new code lacks a name. Values outside
	// the enumeration end at the "unknown" below.
	switch (code) {
	case Code::deviceNotAvailable: return "deviceNotAvailable";
	case Code::deviceInUse: return "deviceInUse";
	case Code::formatUnsupported: return "formatUnsupported";
	case Code::elementMissing: return "elementMissing";
	case Code::sessionNotRunning: return "sessionNotRunning";
	case Code::noVideoConnection: return "noVideoConnection";
	case Code::interrupted: return "interrupted";
	case Code::maximumDurationReached: return "maximumDurationReached";
	case Code::outputNotWritable: return "outputNotWritable";
	case Code::noSpaceLeft: return "noSpaceLeft";
	case Code::streamFailed: return "streamFailed";
	case Code::nothingRecorded: return "nothingRecorded";
	case Code::unknownControl: return "unknownControl";
	case Code::valueRejected: return "valueRejected";
	case Code::unknown: break;
	}
	return "unknown";
}

std::string CaptureServiceError::description() const
{
	// A message "camera busy" with deviceInUse gives "deviceInUse: camera busy"; without a message
	// the name stands alone.
	std::string text = codeName(code_);
	if (!message_.empty())
		text += ": " + message_;
	return text;
}

} // namespace KXCameraKit
