#pragma once

#include <KXDeviceKit/QD640Attribute.h>
#include <KXDeviceKit/QD640Values.h>

#include <KXBase/Data.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>

namespace KXDeviceKit::qd640 {

/// What a stage controller's device knows: the last value of each attribute, the last on/off
/// state of each LED corner, and whether the device is active or loading. Frames (main thread),
/// the activation load (a global-queue work item) and the application touch it at once, so
/// every operation takes one lock; a count taken by finishLoading() sees every value stored
/// before it. Thread-safe.
class FrameStore
{
public:
	using Values = std::map<QD640Attribute, QD640Attribute::Value>;
	using Corners = std::map<QD640LedCorner, bool>;

	/// The attribute a frame stored and whether the device was active when it did.
	struct Update {
		QD640Attribute attribute;
		bool wasActive;
	};

	/// Parses and decodes one frame and stores its value; a corner state is booked to the corner
	/// last reported as selected. Nothing when the frame does not parse, names no attribute or
	/// carries no decodable value.
	std::optional<Update> handleFrame(const KXBase::Data &frame);

	enum class LoadStart {
		alreadyActive,
		alreadyLoading,
		started
	};
	/// Starts a load unless the device is active or loading; a started load begins with both
	/// tables empty.
	LoadStart beginLoading();
	/// Ends the load: success when exactly valueCount values and cornerCount corners are known.
	/// On success the device becomes active; on failure both tables are emptied.
	bool finishLoading(std::size_t valueCount, std::size_t cornerCount);
	enum class Deactivation {
		wasActive,
		cancelledLoad,
		wasInactive
	};
	/// Makes an active device inactive and forgets its values (the corners stay). During a load
	/// it makes the load fail instead, so a deactivated device never turns active afterwards.
	Deactivation deactivate();

	bool isActive() const;
	Values values() const;
	std::optional<QD640Attribute::Value> value(QD640Attribute attribute) const;
	Corners corners() const;

private:
	mutable std::mutex mutex_;
	Values values_;
	Corners corners_;
	bool isActive_ = false;
	bool isLoading_ = false;
	bool loadCancelled_ = false;
};

} // namespace KXDeviceKit::qd640
