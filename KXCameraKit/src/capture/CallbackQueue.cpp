#include "CallbackQueue.h"

#include <KXBase/SerialQueue.h>

namespace KXCameraKit::Capture {

KXBase::DispatchQueue &callbackQueue()
{
	// Never destroyed: a block running on it may drop the last owner of a session.
	static auto *queue = new KXBase::SerialQueue("KXCameraKit.capture.callbacks");
	return *queue;
}

} // namespace KXCameraKit::Capture
