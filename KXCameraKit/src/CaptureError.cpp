/*
 * Turns a camera error into short text named after its code; sysErr adds the wrapped service
 * error's description, or nothing, in parentheses.
 */
#include <KXCameraKit/CaptureError.h>

namespace KXCameraKit {

/// Any thread.
std::string CaptureError::description() const
{
	switch (code_) {
	case Code::sysErr:
		return "sysErr(" + (serviceError_ ? serviceError_->description() : std::string()) + ")";
	case Code::noVideoConnection:
		return "noVideoConnection";
	case Code::busy:
		return "busy";
	case Code::unknown:
		break;
	}
	return "unknown";
}

} // namespace KXCameraKit
