/*
 * Records the camera's frames to files and tells delegates when a recording starts and ends.
 * Frames pass through handleSample to the current recorder, which calls back when its file is
 * done. A new start replaces the current recording while the old one may still be writing, so
 * several can be unfinished at once, and their finish reports are put back in start order. The
 * output's mutex guards this state and is released before a delegate is called.
 */
#include "CallbackQueue.h"
#include "CaptureOutputPrivate.h"
#include "Recorder.h"

#include <KXCameraKit/CaptureMovieFileOutput.h>

#include <algorithm>
#include <functional>
#include <map>

namespace KXCameraKit {

class CaptureMovieFileOutput::Private : public CaptureOutput::Private
{
public:
	Private() : CaptureOutput::Private(Kind::movieFile) {}

	GstElement *makeBranch(const Capture::StreamFormat &format, std::optional<CaptureServiceError> &error) override;
	void handleSample(GstSample *sample) override;
	void interrupt(const CaptureServiceError &error) override;

	/// The public object while it exists: recordings report through it, and its destructor
	/// waits for them, so it is valid whenever a callback runs.
	CaptureMovieFileOutput *publicObject = nullptr;
	Capture::StreamFormat format;
	bool haveFormat = false;
	// Where frames go. It stays set after finish() until the recording's own finished callback
	// clears it or a new recording takes its place.
	std::shared_ptr<Capture::Recorder> current;
	/// Every recording not yet reported finished, the current one included, in start order.
	std::vector<std::shared_ptr<Capture::Recorder>> unfinished;
	/// Finish reports of recordings that ended before an earlier one: a replaced recording's
	/// final write can outlast a short one after it, and delegates hear of them in start order.
	std::map<const Capture::Recorder *, std::function<void(CaptureMovieFileOutput *)>> heldReports;

	/// Takes the reports that may go out now that `recorder` ended (its own `report` included),
	/// in start order. With the mutex held.
	std::vector<std::function<void(CaptureMovieFileOutput *)>>
	takeReportsLocked(const Capture::Recorder *recorder, std::function<void(CaptureMovieFileOutput *)> report);
};

// Example: A starts, then B, and B ends first. A is still at the front without a report, so B's is
// held and nothing is returned. When A ends, the loop takes A's report, then finds B's, and
// returns both.
std::vector<std::function<void(CaptureMovieFileOutput *)>>
CaptureMovieFileOutput::Private::takeReportsLocked(const Capture::Recorder *recorder,
						   std::function<void(CaptureMovieFileOutput *)> report)
{
	// The raw pointer can serve as the key because `unfinished` owns the recorder until its report
	// is taken, so no other recorder can get the address meanwhile.
	heldReports.emplace(recorder, std::move(report));
	std::vector<std::function<void(CaptureMovieFileOutput *)>> ready;
	while (!unfinished.empty()) {
		const auto held = heldReports.find(unfinished.front().get());
		if (held == heldReports.end())
			break;
		ready.push_back(std::move(held->second));
		heldReports.erase(held);
		unfinished.erase(unfinished.begin());
	}
	return ready;
}

GstElement *CaptureMovieFileOutput::Private::makeBranch(const Capture::StreamFormat &streamFormat,
							std::optional<CaptureServiceError> &error)
{
	{
		std::lock_guard lock(mutex);
		format = streamFormat;
		haveFormat = true;
	}
	// Room for the encoder's hiccups; the recording's own queue drops beyond that.
	return Capture::makeBranchBin(
		"movie", { Capture::makeBranchQueue(streamFormat, 2), Capture::makeFrameSink(shared_from_this(), streamFormat) },
		error);
}

void CaptureMovieFileOutput::Private::handleSample(GstSample *sample)
{
	std::shared_ptr<Capture::Recorder> recorder;
	{
		std::lock_guard lock(mutex);
		// The copy keeps the recorder alive during the push if `current` is cleared meanwhile, and
		// the push runs without the mutex.
		recorder = current;
	}
	if (recorder)
		recorder->push(sample);
}

void CaptureMovieFileOutput::Private::interrupt(const CaptureServiceError &error)
{
	std::lock_guard lock(mutex);
	if (current)
		current->finish(error);
}

std::shared_ptr<CaptureMovieFileOutput> CaptureMovieFileOutput::make()
{
	auto d = std::make_shared<Private>();
	std::shared_ptr<CaptureMovieFileOutput> output(new CaptureMovieFileOutput(d));
	d->self = output;
	d->publicObject = output.get();
	return output;
}

CaptureMovieFileOutput::CaptureMovieFileOutput(std::shared_ptr<CaptureOutput::Private> d) : CaptureOutput(std::move(d)) {}

CaptureMovieFileOutput::~CaptureMovieFileOutput()
{
	auto *d = static_cast<Private *>(d_.get());
	std::vector<std::shared_ptr<Capture::Recorder>> recorders;
	{
		std::lock_guard lock(d->mutex);
		if (d->current)
			d->current->finish(
				CaptureServiceError(CaptureServiceError::Code::interrupted, "the movie output was destroyed"));
		// A copy to wait on without the mutex, which the finished callbacks need before they can
		// end.
		recorders = d->unfinished;
	}
	// wait() returns at once on a recorder's own thread (the output dropped inside its callback).
	for (const auto &recorder : recorders)
		recorder->wait();
	std::lock_guard lock(d->mutex);
	d->publicObject = nullptr;
}

void CaptureMovieFileOutput::startRecording(const KXBase::URL &fileURL,
					    std::weak_ptr<CaptureFileOutputRecordingDelegate> delegate)
{
	auto *d = static_cast<Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	std::optional<CaptureServiceError> error;
	// A refused start is reported as a finish with an error, with no start call before it.
	if (!d->connection)
		error = CaptureServiceError(CaptureServiceError::Code::noVideoConnection, "the movie output has no video connection");
	else if (!d->running || !d->haveFormat)
		error = CaptureServiceError(CaptureServiceError::Code::sessionNotRunning, "the session is not running");
	if (error) {
		// Never inside the call, never on the main thread.
		Capture::callbackQueue().async([self = d->self, delegate, fileURL, error] {
			auto output = std::static_pointer_cast<CaptureMovieFileOutput>(self.lock());
			auto receiver = delegate.lock();
			if (receiver && output)
				receiver->fileOutputDidFinishRecording(*output, fileURL, error);
		});
		return;
	}
	// The old recording ends without an error and stays in `unfinished`; the new one does not wait
	// for its file.
	if (d->current)
		d->current->finish(std::nullopt);

	std::weak_ptr<Private> weak = std::static_pointer_cast<Private>(d->shared_from_this());
	// Lets the finished callback find its own recorder, which does not exist yet. Weak, as a
	// recorder that holds its callbacks would otherwise own itself.
	auto recorderSlot = std::make_shared<std::weak_ptr<Capture::Recorder>>();
	Capture::Recorder::Callbacks callbacks;
	callbacks.started = [weak, delegate, fileURL] {
		auto strong = weak.lock();
		auto receiver = delegate.lock();
		if (!strong || !receiver)
			return;
		CaptureMovieFileOutput *output;
		{
			std::lock_guard lock(strong->mutex);
			output = strong->publicObject;
		}
		if (output)
			receiver->fileOutputDidStartRecording(*output, fileURL);
	};
	callbacks.finished = [weak, delegate, fileURL, recorderSlot](const std::optional<CaptureServiceError> &result) {
		auto strong = weak.lock();
		if (!strong)
			return;
		auto report = [delegate, fileURL, result](CaptureMovieFileOutput *output) {
			auto receiver = delegate.lock();
			if (receiver && output)
				receiver->fileOutputDidFinishRecording(*output, fileURL, result);
		};
		std::vector<std::function<void(CaptureMovieFileOutput *)>> ready;
		CaptureMovieFileOutput *output;
		{
			std::lock_guard lock(strong->mutex);
			// The slot is filled by now, since startRecording keeps the mutex until it has set it.
			auto recorder = recorderSlot->lock();
			// A replaced recording finds a newer one here and must leave it in place.
			if (strong->current == recorder)
				strong->current = nullptr;
			ready = strong->takeReportsLocked(recorder.get(), std::move(report));
			output = strong->publicObject;
		}
		// Sent after unlocking, so a delegate may call this output again, for instance to start
		// the next recording.
		for (const auto &send : ready)
			send(output);
	};
	// Started under the mutex: a callback that comes early waits until the slot and `unfinished`
	// hold the new recorder.
	d->current = Capture::Recorder::start(fileURL, d->format, d->connection->internals().transform(), std::move(callbacks));
	*recorderSlot = d->current;
	d->unfinished.push_back(d->current);
}

// Without a current recording nothing happens and no report follows. Otherwise `current` stays
// until the recorder has finished, so the getters below still answer for it.
void CaptureMovieFileOutput::stopRecording()
{
	auto *d = static_cast<Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	if (d->current)
		d->current->finish(std::nullopt);
}

bool CaptureMovieFileOutput::isRecording() const
{
	auto *d = static_cast<const Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	return d->current && d->current->isRecording();
}

std::optional<KXBase::URL> CaptureMovieFileOutput::outputFileURL() const
{
	auto *d = static_cast<const Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	if (!d->current)
		return std::nullopt;
	return d->current->fileURL();
}

// The finished callback clears `current` before the delegate hears of the end. A delegate that
// asks from its finish call gets zero, or a newer recording's value; the two counts below behave
// alike.
std::chrono::nanoseconds CaptureMovieFileOutput::recordedDuration() const
{
	auto *d = static_cast<const Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	return d->current ? d->current->recordedDuration() : std::chrono::nanoseconds{};
}

std::uint64_t CaptureMovieFileOutput::recordedFrameCount() const
{
	auto *d = static_cast<const Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	return d->current ? d->current->recordedFrames() : 0;
}

std::uint64_t CaptureMovieFileOutput::droppedFrameCount() const
{
	auto *d = static_cast<const Private *>(d_.get());
	std::lock_guard lock(d->mutex);
	return d->current ? d->current->droppedFrames() : 0;
}

} // namespace KXCameraKit
