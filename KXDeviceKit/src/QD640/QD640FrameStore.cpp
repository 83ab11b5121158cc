/*
 * Keeps the latest decoded device values and tracks the change between inactive, loading and
 * active. handleFrame() fills the tables in any state; beginLoading() empties them, the frames of
 * the load fill them again, and finishLoading() counts them to decide whether the device becomes
 * active. deactivate() may come in between and makes that decision fail.
 */
#include "QD640/QD640FrameStore.h"

#include <KXDeviceKit/QD640Packet.h>

namespace KXDeviceKit::qd640 {

/// Any thread. The decoding runs outside the lock; only the stores take it.
std::optional<FrameStore::Update> FrameStore::handleFrame(const KXBase::Data &frame)
{
	const auto answer = QD640Packet::parseAnswer(frame);
	if (!answer)
		return std::nullopt;
	const auto attribute = QD640Attribute::fromAddress(answer->address);
	if (!attribute)
		return std::nullopt;
	auto value = attribute->value({ frame });
	if (!value)
		return std::nullopt;

	std::lock_guard lock(mutex_);
	if (attribute->kind() == QD640Attribute::Kind::ledCornerState) {
		const auto corner = values_.find(QD640Attribute::ledCorner());
		// Until a selected corner has been reported, the state cannot be booked to one and goes
		// only into values_. The order of frames therefore matters: the corner must arrive before
		// its state.
		if (corner != values_.end())
			corners_[std::get<QD640LedCorner>(corner->second)] = std::get<bool>(*value);
	}
	values_.insert_or_assign(*attribute, std::move(*value));
	return Update{ *attribute, isActive_ };
}

/// Any thread.
FrameStore::LoadStart FrameStore::beginLoading()
{
	std::lock_guard lock(mutex_);
	if (isActive_)
		return LoadStart::alreadyActive;
	if (isLoading_)
		return LoadStart::alreadyLoading;
	isLoading_ = true;
	// Removes a cancellation left by an earlier load, which would make this one fail too.
	loadCancelled_ = false;
	values_.clear();
	corners_.clear();
	return LoadStart::started;
}

/// Any thread.
bool FrameStore::finishLoading(std::size_t valueCount, std::size_t cornerCount)
{
	std::lock_guard lock(mutex_);
	isLoading_ = false;
	// The maps count distinct keys, so a repeated frame replaces its value and does not raise the
	// count.
	const bool success =
		!loadCancelled_ && values_.size() == valueCount && corners_.size() == cornerCount;
	if (success) {
		isActive_ = true;
	} else {
		values_.clear();
		corners_.clear();
	}
	return success;
}

/// Any thread.
FrameStore::Deactivation FrameStore::deactivate()
{
	std::lock_guard lock(mutex_);
	if (isLoading_) {
		// isLoading_ stays set until finishLoading() runs, so no new load can start before the
		// cancelled one has ended.
		loadCancelled_ = true;
		return Deactivation::cancelledLoad;
	}
	if (!isActive_)
		return Deactivation::wasInactive;
	values_.clear();
	isActive_ = false;
	return Deactivation::wasActive;
}

/// Any thread.
bool FrameStore::isActive() const
{
	std::lock_guard lock(mutex_);
	return isActive_;
}

/// Any thread: a snapshot.
FrameStore::Values FrameStore::values() const
{
	std::lock_guard lock(mutex_);
	return values_;
}

/// Any thread.
std::optional<QD640Attribute::Value> FrameStore::value(QD640Attribute attribute) const
{
	std::lock_guard lock(mutex_);
	const auto it = values_.find(attribute);
	if (it == values_.end())
		return std::nullopt;
	return it->second;
}

/// Any thread: a snapshot.
FrameStore::Corners FrameStore::corners() const
{
	std::lock_guard lock(mutex_);
	return corners_;
}

} // namespace KXDeviceKit::qd640
