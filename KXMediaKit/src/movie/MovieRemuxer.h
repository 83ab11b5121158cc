#pragma once

#include "files/FilePlacement.h"
#include "files/UniformType.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

struct AVBSFContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVRational;

namespace KXMediaKit {

/// One stream-copy export of a movie into another container type over libavformat: every
/// picture, sound and subtitle packet of the whole movie, re-wrapped without re-encoding, into a
/// pending file beside the destination that is linked in by `place()`. Demuxer and muxer read and
/// write through descriptors of our own, never by name.
///
/// `open()` runs on the caller's thread, `run()` once on a worker thread, then `place()` or
/// `discard()` on a thread that saw `run()` return. `progress()` and `cancel()` are for any
/// thread at any time.
class MovieRemuxer
{
public:
	enum class Outcome {
		completed,
		failed,
		cancelled
	};
	/// A container type we write and how.
	struct Muxer;

	/// Opens the source (it may be deleted once this returns) with the demuxer of `sourceType`
	/// alone, checks that `target` can hold every stream to be kept and creates the output file.
	/// Nothing when the source is no readable movie of its type, a stream does not fit, either
	/// type is no movie container we handle, or the destination's directory cannot take the file;
	/// then the reason, for users.
	static KXBase::Result<std::unique_ptr<MovieRemuxer>, std::string>
	open(const std::filesystem::path &source, const UniformType &sourceType, const std::filesystem::path &destination,
	     const UniformType &target);

	MovieRemuxer(const MovieRemuxer &) = delete;
	MovieRemuxer &operator=(const MovieRemuxer &) = delete;
	~MovieRemuxer();

	/// Writes the whole movie, trailer and index included; `completed` when the pending file is
	/// whole. Releases the source either way.
	Outcome run();
	/// From 0 to 1: the latest packet time over the duration, or the bytes read over the source's
	/// size when the duration is unknown; below 1 until `run()` has written everything.
	float progress() const { return progress_.load(std::memory_order_relaxed); }
	/// Why `run()` failed, for users; read on a thread that saw it return `failed`.
	const std::string &failureReason() const { return failureReason_; }
	void cancel() { cancelled_.store(true, std::memory_order_release); }
	bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

	/// Links the finished file in at the destination (see `PendingFile::place`).
	KXBase::Result<std::filesystem::path, std::error_code> place(NameConflict conflict);
	/// Removes the pending file now.
	void discard();

private:
	struct InputCloser {
		void operator()(AVFormatContext *context) const;
	};
	struct OutputCloser {
		void operator()(AVFormatContext *context) const;
	};
	struct FilterFreer {
		void operator()(AVBSFContext *filter) const;
	};
	struct IoFreer {
		void operator()(AVIOContext *io) const;
	};
	explicit MovieRemuxer(const Muxer &muxer);
	/// Nothing, or why the source cannot be read.
	std::optional<std::string> openSource(const std::filesystem::path &source, const char *demuxer);
	void releaseSource();
	int remux();
	int prepareOutput();
	int copyPackets();
	int writePacket(AVPacket *packet, AVRational timeBase);
	void noteProgress(const AVPacket *packet, AVRational timeBase);
	static int interruptRequested(void *remuxer);
	static int readSource(void *remuxer, std::uint8_t *bytes, int size);
	static std::int64_t seekSource(void *remuxer, std::int64_t offset, int whence);
	static int writeOutput(void *remuxer, std::uint8_t *bytes, int size);
	static std::int64_t seekOutput(void *remuxer, std::int64_t offset, int whence);

	const Muxer &muxer_;
	/// Our descriptor of the source; the demuxer reads through `reader_` on it.
	int source_ = -1;
	std::unique_ptr<AVIOContext, IoFreer> reader_;
	std::unique_ptr<AVFormatContext, InputCloser> input_;
	std::optional<PendingFile> output_;
	/// Declared before the output context, which uses it until it is freed.
	std::unique_ptr<AVIOContext, IoFreer> writer_;
	std::unique_ptr<AVFormatContext, OutputCloser> outputContext_;
	/// For each input stream, its output stream's index, or -1 when it is left out.
	std::vector<int> outputIndex_;
	/// For each output stream, its bitstream filter, or null.
	std::vector<std::unique_ptr<AVBSFContext, FilterFreer>> filters_;
	std::int64_t duration_ = 0;
	std::int64_t startTime_ = 0;
	std::int64_t sourceSize_ = 0;
	std::int64_t latestTime_ = 0;
	std::atomic<float> progress_{ 0.0f };
	std::atomic<bool> cancelled_{ false };
	std::string failureReason_;
};

} // namespace KXMediaKit
