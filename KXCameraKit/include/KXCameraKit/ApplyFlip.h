#pragma once

#include <KXCameraKit/CaptureConnection.h>
#include <KXCameraKit/Export.h>
#include <KXCameraKit/FlipOptions.h>

namespace KXCameraKit {

/// Sets a connection up to show the picture with the flips. The connection turns the picture
/// (orientation) and then mirrors it, so upsideDown is the half turn mirrored, and mirrored
/// plus upsideDown the half turn alone. A connection that cannot both mirror and turn is left
/// untouched, automatic mirroring included; raw values other than 0 to 3 act as normal. Any
/// thread.
KXCAMERAKIT_EXPORT void applyFlip(FlipOptions flipOptions, CaptureConnection &connection);

} // namespace KXCameraKit
