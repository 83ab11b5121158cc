#pragma once

#include <KXBase/CxxStandard.h>

#include <initializer_list>
#include <optional>

namespace KXBase {

/// The set algebra of the libraries' flag types: an option set over an integer raw value, whose
/// members are single bits or unions of them. Derived is the flag type itself (it inherits the
/// constructors with `using OptionSet::OptionSet;`), so every operation returns that type. A
/// value type, usable on any thread.
template<typename Derived, typename Raw>
class OptionSet
{
public:
	using RawValue = Raw;

	constexpr OptionSet() = default;
	constexpr explicit OptionSet(RawValue rawValue) : rawValue_(rawValue) {}
	/// The union of the members.
	constexpr OptionSet(std::initializer_list<Derived> members)
	{
		for (Derived member : members)
			rawValue_ |= member.rawValue();
	}

	constexpr RawValue rawValue() const { return rawValue_; }
	constexpr bool isEmpty() const { return rawValue_ == 0; }
	constexpr bool contains(Derived other) const { return (rawValue_ & other.rawValue()) == other.rawValue(); }
	/// Whether any member of the other set is in this one.
	constexpr bool intersects(Derived other) const { return (rawValue_ & other.rawValue()) != 0; }
	constexpr bool isSubset(Derived of) const { return of.contains(self()); }
	constexpr bool isSuperset(Derived of) const { return contains(of); }
	constexpr bool isDisjoint(Derived with) const { return !intersects(with); }

	constexpr Derived operator|(Derived other) const { return Derived(RawValue(rawValue_ | other.rawValue())); }
	constexpr Derived operator&(Derived other) const { return Derived(RawValue(rawValue_ & other.rawValue())); }
	constexpr Derived operator^(Derived other) const { return Derived(RawValue(rawValue_ ^ other.rawValue())); }
	/// The members of this set that are not in the other.
	constexpr Derived subtracting(Derived other) const { return Derived(RawValue(rawValue_ & ~other.rawValue())); }
	constexpr Derived &operator|=(Derived other) { return self() = self() | other; }
	constexpr Derived &operator&=(Derived other) { return self() = self() & other; }
	constexpr Derived &operator^=(Derived other) { return self() = self() ^ other; }

	/// Adds the members; true if any of them was not in the set yet.
	constexpr bool insert(Derived members)
	{
		const bool added = !contains(members);
		rawValue_ |= members.rawValue();
		return added;
	}
	/// Removes the members; the ones that were in the set, or nothing.
	constexpr std::optional<Derived> remove(Derived members)
	{
		const Derived removed = self() & members;
		rawValue_ &= RawValue(~members.rawValue());
		return removed.isEmpty() ? std::nullopt : std::optional<Derived>(removed);
	}
	/// Adds the members; the ones that were in the set already, or nothing.
	constexpr std::optional<Derived> update(Derived members)
	{
		const Derived present = self() & members;
		rawValue_ |= members.rawValue();
		return present.isEmpty() ? std::nullopt : std::optional<Derived>(present);
	}

	friend constexpr bool operator==(const OptionSet &a, const OptionSet &b) { return a.rawValue_ == b.rawValue_; }

private:
	constexpr Derived &self() { return static_cast<Derived &>(*this); }
	constexpr const Derived &self() const { return static_cast<const Derived &>(*this); }

	RawValue rawValue_ = 0;
};

} // namespace KXBase
