#pragma once

#include <KXCameraKit/Export.h>

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace KXCameraKit {

/// How a picture is flipped, as an option set: mirrored exchanges left and right, upsideDown
/// top and bottom; both together are the half turn. A value type, usable on any thread.
class KXCAMERAKIT_EXPORT FlipOptions
{
public:
	using RawValue = std::int64_t;

	/// No flip: the empty set.
	static const FlipOptions normal;
	static const FlipOptions mirrored;
	static const FlipOptions upsideDown;

	constexpr FlipOptions() = default;
	constexpr explicit FlipOptions(RawValue rawValue) : rawValue_(rawValue) {}
	/// The union of the members.
	constexpr FlipOptions(std::initializer_list<FlipOptions> members)
	{
		for (FlipOptions member : members)
			rawValue_ |= member.rawValue_;
	}

	constexpr RawValue rawValue() const { return rawValue_; }
	constexpr bool isEmpty() const { return rawValue_ == 0; }
	constexpr bool contains(FlipOptions other) const { return (rawValue_ & other.rawValue_) == other.rawValue_; }
	constexpr bool isSubset(FlipOptions of) const { return of.contains(*this); }
	constexpr bool isSuperset(FlipOptions of) const { return contains(of); }
	constexpr bool isDisjoint(FlipOptions with) const { return (rawValue_ & with.rawValue_) == 0; }

	constexpr FlipOptions operator|(FlipOptions other) const { return FlipOptions(rawValue_ | other.rawValue_); }
	constexpr FlipOptions operator&(FlipOptions other) const { return FlipOptions(rawValue_ & other.rawValue_); }
	constexpr FlipOptions operator^(FlipOptions other) const { return FlipOptions(rawValue_ ^ other.rawValue_); }
	/// The members of this set that are not in the other.
	constexpr FlipOptions subtracting(FlipOptions other) const { return FlipOptions(rawValue_ & ~other.rawValue_); }
	constexpr FlipOptions &operator|=(FlipOptions other) { return *this = *this | other; }
	constexpr FlipOptions &operator&=(FlipOptions other) { return *this = *this & other; }
	constexpr FlipOptions &operator^=(FlipOptions other) { return *this = *this ^ other; }

	/// Adds the members; true if any of them was not in the set yet.
	constexpr bool insert(FlipOptions members)
	{
		bool added = !contains(members);
		rawValue_ |= members.rawValue_;
		return added;
	}
	/// Removes the members; the ones that were in the set, or nothing.
	constexpr std::optional<FlipOptions> remove(FlipOptions members)
	{
		FlipOptions removed = *this & members;
		rawValue_ &= ~members.rawValue_;
		return removed.isEmpty() ? std::nullopt : std::optional(removed);
	}
	/// Adds the members; the ones that were in the set already, or nothing.
	constexpr std::optional<FlipOptions> update(FlipOptions members)
	{
		FlipOptions present = *this & members;
		rawValue_ |= members.rawValue_;
		return present.isEmpty() ? std::nullopt : std::optional(present);
	}

	bool operator==(const FlipOptions &) const = default;

private:
	RawValue rawValue_ = 0;
};

inline constexpr FlipOptions FlipOptions::normal{ RawValue(0) };
inline constexpr FlipOptions FlipOptions::mirrored{ RawValue(1) };
inline constexpr FlipOptions FlipOptions::upsideDown{ RawValue(2) };

} // namespace KXCameraKit
