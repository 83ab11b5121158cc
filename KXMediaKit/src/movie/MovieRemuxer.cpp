#include "MovieRemuxer.h"

#include "Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "MovieRemuxer";

// Progress stops here until the trailer (and the faststart pass that rewrites the whole file
// for MPEG-4 and QuickTime) is written.
constexpr float lastProgressBeforeTrailer = 0.99f;
// Larger than FFmpeg's 32 KiB: fewer system calls for the same bytes.
constexpr std::size_t ioBufferSize = 256 * 1024;

std::string errorText(int error)
{
	std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
	av_make_error_string(text.data(), text.size(), error);
	return text.data();
}

// "file:" keeps a name with a colon from being read as another protocol.
std::string fileURL(const std::filesystem::path &path)
{
	return "file:" + path.string();
}

// Only local files are opened, also for anything a container refers to.
AVDictionary *fileOnlyOptions()
{
	AVDictionary *options = nullptr;
	av_dict_set(&options, "protocol_whitelist", "file", 0);
	return options;
}

bool isKept(const AVStream *stream)
{
	if (stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
		return false;
	switch (stream->codecpar->codec_type) {
	case AVMEDIA_TYPE_VIDEO:
	case AVMEDIA_TYPE_AUDIO:
	case AVMEDIA_TYPE_SUBTITLE:
		return true;
	default:
		// Time codes, data tracks and attachments are not part of what plays.
		return false;
	}
}

// FFmpeg prints its notes ("Starting second pass…") on stderr by default, over a program's own
// output; unless the program chose a level of its own, only errors are printed.
void quietenFFmpegNotes()
{
	static std::once_flag once;
	std::call_once(once, [] {
		if (av_log_get_level() == AV_LOG_INFO)
			av_log_set_level(AV_LOG_ERROR);
	});
}

// The QuickTime and MPEG-4 muxers turn a "timecode" entry back into a time-code track.
void copyMetadata(AVDictionary **target, const AVDictionary *source)
{
	av_dict_copy(target, source, 0);
	av_dict_set(target, "timecode", nullptr, 0);
}

} // namespace

struct MovieRemuxer::Muxer {
	std::string_view type;
	const char *name;
	/// Writes the index in front, so the file plays while it streams.
	bool faststart;
	/// Needs H.264 and HEVC in start-code form rather than the length-prefixed form of MPEG-4.
	bool annexB;
	/// The muxer's options, "key=value" pairs separated by ":".
	const char *options;
	/// The demuxer that reads a source of this type, and no other: probing the content would
	/// let a playlist or concat list under a movie's name open the files it names.
	const char *demuxer;
};

namespace {

// .m4v is the MPEG-4 family: FFmpeg's muxer called "m4v" writes a bare MPEG-4 video stream.
// Matroska's CRC-32 elements are optional and no player checks them, but computing them is 40 %
// of the time a re-wrap takes; the file system keeps a local copy intact anyway.
constexpr std::array<MovieRemuxer::Muxer, 6> muxers{ {
	{ "video/quicktime", "mov", true, false, "movflags=+faststart", "mov" },
	{ "video/mp4", "mp4", true, false, "movflags=+faststart", "mov" },
	{ "video/x-m4v", "mp4", true, false, "movflags=+faststart", "mov" },
	{ "video/x-matroska", "matroska", false, false, "write_crc32=0", "matroska" },
	{ "video/x-msvideo", "avi", false, true, "", "avi" },
	{ "video/webm", "webm", false, false, "write_crc32=0", "matroska" },
} };

const MovieRemuxer::Muxer *findMuxer(const UniformType &type)
{
	const auto muxer = std::ranges::find(muxers, std::string_view(type.identifier()), &MovieRemuxer::Muxer::type);
	return muxer == muxers.end() ? nullptr : &*muxer;
}

} // namespace

void MovieRemuxer::InputCloser::operator()(AVFormatContext *context) const
{
	avformat_close_input(&context);
}

void MovieRemuxer::OutputCloser::operator()(AVFormatContext *context) const
{
	avformat_free_context(context);
}

void MovieRemuxer::IoFreer::operator()(AVIOContext *io) const
{
	av_freep(&io->buffer);
	avio_context_free(&io);
}

void MovieRemuxer::FilterFreer::operator()(AVBSFContext *filter) const
{
	av_bsf_free(&filter);
}

MovieRemuxer::MovieRemuxer(const Muxer &muxer) : muxer_(muxer) {}

MovieRemuxer::~MovieRemuxer()
{
	releaseSource();
}

void MovieRemuxer::releaseSource()
{
	input_.reset();
	reader_.reset();
	if (source_ >= 0)
		::close(std::exchange(source_, -1));
}

int MovieRemuxer::interruptRequested(void *remuxer)
{
	return static_cast<const MovieRemuxer *>(remuxer)->isCancelled() ? 1 : 0;
}

namespace {

std::int64_t seekDescriptor(int descriptor, std::int64_t offset, int whence)
{
	whence &= ~AVSEEK_FORCE;
	if (whence == AVSEEK_SIZE) {
		struct stat status {};
		return ::fstat(descriptor, &status) == 0 ? std::int64_t(status.st_size) : AVERROR(errno);
	}
	const off_t position = ::lseek(descriptor, off_t(offset), whence);
	return position < 0 ? AVERROR(errno) : std::int64_t(position);
}

} // namespace

// The demuxer's reads: the caller's thread while opening, then the worker thread.
int MovieRemuxer::readSource(void *remuxer, std::uint8_t *bytes, int size)
{
	auto *self = static_cast<MovieRemuxer *>(remuxer);
	if (self->isCancelled())
		return AVERROR_EXIT;
	for (;;) {
		const ssize_t got = ::read(self->source_, bytes, std::size_t(size));
		if (got > 0)
			return int(got);
		if (got == 0)
			return AVERROR_EOF;
		if (errno != EINTR)
			return AVERROR(errno);
	}
}

std::int64_t MovieRemuxer::seekSource(void *remuxer, std::int64_t offset, int whence)
{
	return seekDescriptor(static_cast<MovieRemuxer *>(remuxer)->source_, offset, whence);
}

// The muxer's writes, on the worker thread. A cancel also stops a long faststart pass here.
int MovieRemuxer::writeOutput(void *remuxer, std::uint8_t *bytes, int size)
{
	auto *self = static_cast<MovieRemuxer *>(remuxer);
	if (self->isCancelled())
		return AVERROR_EXIT;
	if (const std::error_code error = self->output_->write({ bytes, std::size_t(size) }))
		return AVERROR(error.value());
	return size;
}

std::int64_t MovieRemuxer::seekOutput(void *remuxer, std::int64_t offset, int whence)
{
	return seekDescriptor(static_cast<MovieRemuxer *>(remuxer)->output_->descriptor(), offset, whence);
}

/// The caller's thread.
KXBase::Result<std::unique_ptr<MovieRemuxer>, std::string>
MovieRemuxer::open(const std::filesystem::path &source, const UniformType &sourceType,
		   const std::filesystem::path &destination, const UniformType &target)
{
	// Each refusal is logged and returned: a tool shows the cause without the log.
	auto refuse = [](std::string reason) {
		Log::error(logCategory, reason);
		return KXBase::Failure(std::move(reason));
	};
	const Muxer *muxer = findMuxer(target);
	const Muxer *reader = findMuxer(sourceType);
	if (!muxer || !reader)
		return refuse("no container for " + (muxer ? sourceType : target).identifier());
	const AVOutputFormat *format = av_guess_format(muxer->name, nullptr, nullptr);
	if (!format)
		return refuse("FFmpeg has no muxer " + std::string(muxer->name));

	quietenFFmpegNotes();
	std::unique_ptr<MovieRemuxer> remuxer(new MovieRemuxer(*muxer));
	if (auto failure = remuxer->openSource(source, reader->demuxer))
		return refuse(std::move(*failure));
	const AVFormatContext *input = remuxer->input_.get();

	bool keepsAny = false;
	for (unsigned i = 0; i < input->nb_streams; ++i) {
		const AVStream *stream = input->streams[i];
		if (!isKept(stream))
			continue;
		const AVCodecID codec = stream->codecpar->codec_id;
		if (avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) != 1)
			return refuse(std::string(muxer->name) + " cannot hold " + avcodec_get_name(codec) + " (stream " +
				      std::to_string(i) + ")");
		keepsAny = true;
	}
	if (!keepsAny)
		return refuse(source.string() + " has no picture, sound or subtitles");

	// An unnamed file vanishes by itself whatever happens to the process, a killed export
	// included. The faststart pass reopens the output by a path to read it back.
	auto output = PendingFile::create(destination, muxer->faststart ? PendingFile::Storage::reopenable
									: PendingFile::Storage::preferUnnamed);
	if (!output)
		return refuse("cannot create a file in " + destination.parent_path().string() + ": " +
			      output.error().message());
	remuxer->output_.emplace(std::move(*output));
	return remuxer;
}

// Reads through a descriptor of our own, opened before anybody may delete the file; a fifo or
// device under a movie's name would block the caller or never end, and is refused.
std::optional<std::string> MovieRemuxer::openSource(const std::filesystem::path &source, const char *demuxer)
{
	const AVInputFormat *format = av_find_input_format(demuxer);
	if (!format)
		return "FFmpeg has no demuxer " + std::string(demuxer);
	source_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
	struct stat status {};
	if (source_ < 0 || ::fstat(source_, &status) != 0)
		return "cannot open " + source.string() + ": " + std::strerror(errno);
	if (!S_ISREG(status.st_mode))
		return source.string() + " is not a regular file";
	auto *buffer = static_cast<unsigned char *>(av_malloc(ioBufferSize));
	if (!buffer)
		return "out of memory";
	reader_.reset(avio_alloc_context(buffer, int(ioBufferSize), 0, this, readSource, nullptr, seekSource));
	if (!reader_) {
		av_free(buffer);
		return "out of memory";
	}
	AVFormatContext *input = avformat_alloc_context();
	if (!input)
		return "out of memory";
	input->pb = reader_.get();
	input->interrupt_callback = { interruptRequested, this };
	// Whatever a demuxer opens besides, it opens with this one only.
	input->format_whitelist = av_strdup(format->name);
	AVDictionary *options = fileOnlyOptions();
	// The URL names the file in messages and is where references inside it are resolved from.
	const int opened = avformat_open_input(&input, fileURL(source).c_str(), format, &options);
	av_dict_free(&options);
	if (opened < 0)
		return "cannot read " + source.string() + " as a movie: " + errorText(opened);
	input_.reset(input);
	return std::nullopt;
}

/// The worker thread, once.
MovieRemuxer::Outcome MovieRemuxer::run()
{
	const int result = remux();
	// Close both files before anybody links the output in.
	outputContext_.reset();
	writer_.reset();
	releaseSource();
	filters_.clear();
	if (isCancelled())
		return Outcome::cancelled;
	if (result < 0) {
		failureReason_ = "re-wrapping into " + std::string(muxer_.name) + " failed: " + errorText(result);
		Log::error(logCategory, failureReason_);
		return Outcome::failed;
	}
	progress_.store(1.0f, std::memory_order_relaxed);
	return Outcome::completed;
}

int MovieRemuxer::remux()
{
	AVFormatContext *input = input_.get();
	// Fills in what a container's header leaves out (frame sizes, sample formats) from the first
	// packets; they are still read again below.
	if (const int found = avformat_find_stream_info(input, nullptr); found < 0)
		return found;
	duration_ = input->duration != AV_NOPTS_VALUE && input->duration > 0 ? input->duration : 0;
	startTime_ = input->start_time != AV_NOPTS_VALUE ? input->start_time : 0;
	sourceSize_ = input->pb ? std::max<std::int64_t>(avio_size(input->pb), 0) : 0;

	if (const int prepared = prepareOutput(); prepared < 0)
		return prepared;
	if (const int copied = copyPackets(); copied < 0)
		return copied;
	if (const int trailer = av_write_trailer(outputContext_.get()); trailer < 0)
		return trailer;
	avio_flush(writer_.get());
	return writer_->error;
}

int MovieRemuxer::prepareOutput()
{
	AVFormatContext *input = input_.get();
	const std::string url = muxer_.faststart ? fileURL(output_->reopenPath()) : std::string();
	const AVOutputFormat *format = av_guess_format(muxer_.name, nullptr, nullptr);
	AVFormatContext *output = nullptr;
	if (const int allocated = avformat_alloc_output_context2(&output, format, nullptr, url.c_str()); allocated < 0)
		return allocated;
	outputContext_.reset(output);
	output->interrupt_callback = { interruptRequested, this };

	outputIndex_.assign(input->nb_streams, -1);
	for (unsigned i = 0; i < input->nb_streams; ++i) {
		const AVStream *in = input->streams[i];
		if (!isKept(in))
			continue;
		AVStream *out = avformat_new_stream(output, nullptr);
		if (!out)
			return AVERROR(ENOMEM);
		outputIndex_[i] = out->index;
		if (const int copied = avcodec_parameters_copy(out->codecpar, in->codecpar); copied < 0)
			return copied;

		std::unique_ptr<AVBSFContext, FilterFreer> filter;
		const AVCodecID codec = in->codecpar->codec_id;
		if (muxer_.annexB && (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC)) {
			const AVBitStreamFilter *kind =
				av_bsf_get_by_name(codec == AV_CODEC_ID_H264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
			AVBSFContext *context = nullptr;
			if (!kind)
				return AVERROR_BSF_NOT_FOUND;
			if (const int allocated = av_bsf_alloc(kind, &context); allocated < 0)
				return allocated;
			filter.reset(context);
			if (const int copied = avcodec_parameters_copy(context->par_in, in->codecpar); copied < 0)
				return copied;
			context->time_base_in = in->time_base;
			if (const int initialised = av_bsf_init(context); initialised < 0)
				return initialised;
			if (const int copied = avcodec_parameters_copy(out->codecpar, context->par_out); copied < 0)
				return copied;
		}
		filters_.push_back(std::move(filter));

		// A codec tag is kept where the target knows it for this codec, or knows no tag of its own
		// for the codec; otherwise the muxer picks its own.
		unsigned int targetTag = 0;
		const AVCodecTag *const *tags = output->oformat->codec_tag;
		const bool keepTag = !tags || av_codec_get_id(tags, in->codecpar->codec_tag) == codec ||
				     !av_codec_get_tag2(tags, codec, &targetTag);
		out->codecpar->codec_tag = keepTag ? in->codecpar->codec_tag : 0;

		out->time_base = in->time_base;
		out->avg_frame_rate = in->avg_frame_rate;
		out->r_frame_rate = in->r_frame_rate;
		out->sample_aspect_ratio = in->sample_aspect_ratio;
		out->disposition = in->disposition;
		copyMetadata(&out->metadata, in->metadata);
	}
	copyMetadata(&output->metadata, input->metadata);

	// Our own descriptor, not the name: opening the name again would truncate the file (which
	// makes ext4 flush it on close) and could follow whatever was put in its place meanwhile.
	auto *buffer = static_cast<unsigned char *>(av_malloc(ioBufferSize));
	if (!buffer)
		return AVERROR(ENOMEM);
	writer_.reset(avio_alloc_context(buffer, int(ioBufferSize), 1, this, nullptr, writeOutput, seekOutput));
	if (!writer_) {
		av_free(buffer);
		return AVERROR(ENOMEM);
	}
	output->pb = writer_.get();
	output->flags |= AVFMT_FLAG_CUSTOM_IO;
	// By default a muxer empties the buffer after every packet into an AVIOContext of the
	// caller's: one write() per packet, most of them a few hundred bytes of sound.
	output->flush_packets = 0;
	AVDictionary *muxerOptions = nullptr;
	if (const int parsed = av_dict_parse_string(&muxerOptions, muxer_.options, "=", ":", 0); parsed < 0) {
		av_dict_free(&muxerOptions);
		return parsed;
	}
	const int written = avformat_write_header(output, &muxerOptions);
	av_dict_free(&muxerOptions);
	return written < 0 ? written : 0;
}

int MovieRemuxer::copyPackets()
{
	AVFormatContext *input = input_.get();
	std::unique_ptr<AVPacket, void (*)(AVPacket *)> holder(av_packet_alloc(),
							       [](AVPacket *p) { av_packet_free(&p); });
	AVPacket *packet = holder.get();
	if (!packet)
		return AVERROR(ENOMEM);

	for (;;) {
		if (isCancelled())
			return AVERROR_EXIT;
		const int read = av_read_frame(input, packet);
		if (read == AVERROR_EOF)
			break;
		if (read < 0)
			return read;
		const int inputIndex = packet->stream_index;
		const int outputIndex = outputIndex_[std::size_t(inputIndex)];
		if (outputIndex < 0) {
			av_packet_unref(packet);
			continue;
		}
		const AVRational timeBase = input->streams[inputIndex]->time_base;
		noteProgress(packet, timeBase);
		packet->stream_index = outputIndex;
		packet->pos = -1;

		AVBSFContext *filter = filters_[std::size_t(outputIndex)].get();
		if (!filter) {
			if (const int written = writePacket(packet, timeBase); written < 0)
				return written;
			continue;
		}
		if (const int sent = av_bsf_send_packet(filter, packet); sent < 0)
			return sent;
		int received;
		while ((received = av_bsf_receive_packet(filter, packet)) == 0) {
			packet->stream_index = outputIndex;
			if (const int written = writePacket(packet, filter->time_base_out); written < 0)
				return written;
		}
		if (received != AVERROR(EAGAIN))
			return received;
	}

	// Filters may hold packets back until they see the end.
	for (std::size_t outputIndex = 0; outputIndex < filters_.size(); ++outputIndex) {
		AVBSFContext *filter = filters_[outputIndex].get();
		if (!filter)
			continue;
		if (const int sent = av_bsf_send_packet(filter, nullptr); sent < 0)
			return sent;
		int received;
		while ((received = av_bsf_receive_packet(filter, packet)) == 0) {
			packet->stream_index = int(outputIndex);
			if (const int written = writePacket(packet, filter->time_base_out); written < 0)
				return written;
		}
		if (received != AVERROR_EOF && received != AVERROR(EAGAIN))
			return received;
	}
	return av_interleaved_write_frame(outputContext_.get(), nullptr);
}

int MovieRemuxer::writePacket(AVPacket *packet, AVRational timeBase)
{
	av_packet_rescale_ts(packet, timeBase, outputContext_->streams[packet->stream_index]->time_base);
	return av_interleaved_write_frame(outputContext_.get(), packet);
}

void MovieRemuxer::noteProgress(const AVPacket *packet, AVRational timeBase)
{
	float fraction;
	const std::int64_t time = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
	if (duration_ > 0 && time != AV_NOPTS_VALUE) {
		latestTime_ = std::max(latestTime_, av_rescale_q(time, timeBase, AVRational{ 1, AV_TIME_BASE }) - startTime_);
		fraction = float(double(latestTime_) / double(duration_));
	} else if (sourceSize_ > 0) {
		fraction = float(double(avio_tell(input_->pb)) / double(sourceSize_));
	} else {
		return;
	}
	fraction = std::clamp(fraction, 0.0f, lastProgressBeforeTrailer);
	if (fraction > progress_.load(std::memory_order_relaxed))
		progress_.store(fraction, std::memory_order_relaxed);
}

/// After run() returned, on a thread that saw it return.
KXBase::Result<std::filesystem::path, std::error_code> MovieRemuxer::place(NameConflict conflict)
{
	return output_->place(conflict);
}

void MovieRemuxer::discard()
{
	output_->discard();
}

} // namespace KXMediaKit
