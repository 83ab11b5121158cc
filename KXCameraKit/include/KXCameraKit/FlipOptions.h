#pragma once

#include <KXCameraKit/Export.h>

#include <KXBase/OptionSet.h>

#include <cstdint>

namespace KXCameraKit {

/// How a picture is flipped, as an option set: mirrored exchanges left and right, upsideDown
/// top and bottom; both together are the half turn. A value type, usable on any thread.
class KXCAMERAKIT_EXPORT FlipOptions : public KXBase::OptionSet<FlipOptions, std::int64_t>
{
public:
	using OptionSet::OptionSet;

	/// No flip: the empty set.
	static const FlipOptions normal;
	static const FlipOptions mirrored;
	static const FlipOptions upsideDown;
};

inline constexpr FlipOptions FlipOptions::normal{ RawValue(0) };
inline constexpr FlipOptions FlipOptions::mirrored{ RawValue(1) };
inline constexpr FlipOptions FlipOptions::upsideDown{ RawValue(2) };

} // namespace KXCameraKit
