#pragma once

#include <KXBase/DispatchQueue.h>

namespace KXCameraKit::Capture {

/// The serial queue on which photo and still-image results reach their delegates: never the
/// main thread, never a streaming thread. Lives for the process, so a block may release the
/// last reference to anything of the layer. Any thread.
KXBase::DispatchQueue &callbackQueue();

} // namespace KXCameraKit::Capture
