/*
 * Writes image planes and notes to a dataset on a worker thread. save() and note() share one
 * queue, which work() empties in order; each plane's outcome goes back through MainQueue. finish()
 * or the destructor sets finishing_, after which new items are dropped, while those already queued
 * are still written before the writer is closed.
 */
#include "PlaneSaver.h"

#include <KXBase/MainQueue.h>

namespace KXAcquisitionKit {

/// Main thread.
PlaneSaver::PlaneSaver(KXMediaKit::DatasetWriter writer, std::size_t capacity, Completion completion)
	: writer_(std::move(writer)), capacity_(std::max<std::size_t>(capacity, 1)), completion_(std::move(completion)),
	  worker_([this] { work(); })
{
}

/// Main thread.
PlaneSaver::~PlaneSaver()
{
	{
		std::lock_guard lock(mutex_);
		finishing_ = true;
	}
	wake_.notify_one();
	// Waits until the queue is written and the writer closed.
	worker_.join();
}

/// Any thread.
bool PlaneSaver::hasRoom() const
{
	std::lock_guard lock(mutex_);
	// Notes do not count, and a plane counts until it is written. save() does not test this
	// itself.
	return planesQueued_ < capacity_;
}

/// Main thread.
void PlaneSaver::save(Plane plane)
{
	{
		std::lock_guard lock(mutex_);
		if (finishing_)
			return;
		queue_.emplace_back(std::move(plane));
		++planesQueued_;
	}
	wake_.notify_one();
}

/// Main thread.
void PlaneSaver::note(Note note)
{
	{
		std::lock_guard lock(mutex_);
		if (finishing_)
			return;
		queue_.emplace_back(std::move(note));
	}
	wake_.notify_one();
}

/// Main thread.
void PlaneSaver::finish(std::function<void(std::optional<std::string>)> done)
{
	{
		std::lock_guard lock(mutex_);
		finishing_ = true;
		finished_ = std::move(done);
	}
	wake_.notify_one();
}

/// The worker.
void PlaneSaver::work()
{
	for (;;) {
		Item item;
		{
			std::unique_lock lock(mutex_);
			wake_.wait(lock, [&] { return !queue_.empty() || finishing_; });
			// The wait ends with an empty queue only when finishing, so nothing is left to write.
			if (queue_.empty())
				break;
			item = std::move(queue_.front());
			queue_.pop_front();
		}
		if (auto *note = std::get_if<Note>(&item)) {
			(void)writer_.addNote(note->key, note->value);
			continue;
		}
		auto &plane = std::get<Plane>(item);
		// Runs without the lock, so callers can queue more meanwhile.
		auto written = writer_.writePlane(plane.pixels, plane.bytesPerRow, plane.format, plane.place);
		std::optional<std::string> failure;
		if (!written)
			failure = written.error().message;
		const std::int64_t frame = plane.frame;
		// The frame's memory goes back to the camera before the main thread hears of it.
		plane.owner.reset();
		{
			std::lock_guard lock(mutex_);
			--planesQueued_;
		}
		KXBase::MainQueue::async([completion = completion_, frame, failure] { completion(frame, failure); });
	}
	std::function<void(std::optional<std::string>)> done;
	{
		std::lock_guard lock(mutex_);
		done = std::move(finished_);
	}
	auto closed = writer_.finish();
	// Empty when the destructor ended the work without finish().
	if (done) {
		std::optional<std::string> failure;
		if (!closed)
			failure = closed.error().message;
		KXBase::MainQueue::async([done = std::move(done), failure] { done(failure); });
	}
}

} // namespace KXAcquisitionKit
