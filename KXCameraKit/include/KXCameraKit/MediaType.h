#pragma once

#include <KXBase/CxxStandard.h>

namespace KXCameraKit {

/// The kind of media a device, format or connection carries.
enum class MediaType {
	/// Pictures only: every camera of this layer.
	video,
	/// Sound only.
	audio,
	/// Pictures and sound interleaved in one stream.
	muxed,
};

} // namespace KXCameraKit
