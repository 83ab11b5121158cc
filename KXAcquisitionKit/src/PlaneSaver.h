#pragma once

#include <KXMediaKit/DatasetWriter.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>

namespace KXAcquisitionKit {

/// Writes a run's planes on a worker thread of its own, in the order they are handed over, so
/// that encoding (deflate takes a good part of a frame interval for a large plane) never runs on
/// the main thread. The queue is bounded: the runner asks whether there is room before it takes
/// the next frame, and waits for a completion when there is none. Completions are posted to the
/// main queue. Handed over on the main thread; the writer is used by the worker alone.
class PlaneSaver
{
public:
	struct Plane {
		std::span<const std::uint8_t> pixels;
		std::size_t bytesPerRow = 0;
		KXMediaKit::DatasetWriter::PlaneFormat format = KXMediaKit::DatasetWriter::PlaneFormat::bgra8;
		KXMediaKit::DatasetPlane place;
		/// Keeps the pixels alive until they are written.
		std::shared_ptr<const void> owner;
		/// Anything the completion needs back.
		std::int64_t frame = -1;
	};
	struct Note {
		std::string key;
		std::string value;
	};
	/// A plane's outcome: its frame, and the failure's text or nothing.
	using Completion = std::function<void(std::int64_t frame, std::optional<std::string> failure)>;

	PlaneSaver(KXMediaKit::DatasetWriter writer, std::size_t capacity, Completion completion);
	/// Writes what is queued and closes the dataset.
	~PlaneSaver();
	PlaneSaver(const PlaneSaver &) = delete;
	PlaneSaver &operator=(const PlaneSaver &) = delete;

	/// Whether another plane fits the queue now.
	bool hasRoom() const;
	/// Queues a plane; hasRoom() must have said yes.
	void save(Plane plane);
	/// Queues a note of the run, written with the planes in order.
	void note(Note note);
	/// Writes what is queued, closes the dataset and then calls `done` on the main queue, with the
	/// close's failure or nothing. Later saves are dropped.
	void finish(std::function<void(std::optional<std::string>)> done);

private:
	void work();

	using Item = std::variant<Plane, Note>;
	KXMediaKit::DatasetWriter writer_;
	const std::size_t capacity_;
	Completion completion_;
	mutable std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<Item> queue_;
	std::size_t planesQueued_ = 0;
	bool finishing_ = false;
	std::function<void(std::optional<std::string>)> finished_;
	std::thread worker_;
};

} // namespace KXAcquisitionKit
