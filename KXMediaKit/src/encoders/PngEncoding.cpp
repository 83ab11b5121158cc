#include "DirectEncoding.h"
#include "Log.h"

#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <png.h>
#include <sched.h>
#include <zlib.h>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "PngEncoding";

void fail(png_structp png, png_const_charp message)
{
	Log::error(logCategory, "libpng: ", message);
	png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

void append(png_structp png, png_bytep data, png_size_t size)
{
	const auto &sink = *static_cast<const ByteSink *>(png_get_io_ptr(png));
	if (!sink({ data, size }))
		png_error(png, "the bytes cannot be written");
}

void flush(png_structp) {}

int compressionLevel(const PngSettings &settings)
{
	return std::clamp(settings.compressionLevel, 0, 9);
}

/// Sets the header and its chunks and writes them. No object with a destructor lives here: the
/// error handler jumps out.
bool writeHeader(png_structp png, png_infop info, const ImageRows &rows, std::vector<png_text> &chunks,
		 const std::optional<png_time> &time, const PngSettings &settings)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	const bool alpha = rows.order == PixelOrder::rgba || rows.order == PixelOrder::bgra;
	png_set_IHDR(png, info, png_uint_32(rows.width), png_uint_32(rows.height), 8,
		     alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
		     PNG_FILTER_TYPE_DEFAULT);
	png_set_compression_level(png, compressionLevel(settings));
	if (settings.filter)
		png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filter);
	png_set_oFFs(png, info, settings.xOffset, settings.yOffset, PNG_OFFSET_PIXEL);
	if (settings.pixelsPerMetre)
		png_set_pHYs(png, info, settings.pixelsPerMetre->first, settings.pixelsPerMetre->second, PNG_RESOLUTION_METER);
	if (time)
		png_set_tIME(png, info, &*time);
	if (!chunks.empty())
		png_set_text(png, info, chunks.data(), int(chunks.size()));
	png_write_info(png, info);
	return true;
}

/// Writes the rows and the end through libpng. No object with a destructor lives here.
bool writeRows(png_structp png, const ImageRows &rows)
{
	if (setjmp(png_jmpbuf(png)))
		return false;
	// libpng drops the padding and swaps red and blue on its copy of each row.
	if (rows.order == PixelOrder::bgra || rows.order == PixelOrder::bgrx)
		png_set_bgr(png);
	if (rows.order == PixelOrder::rgbx || rows.order == PixelOrder::bgrx)
		png_set_filler(png, 0, PNG_FILLER_AFTER);
	for (int y = 0; y < rows.height; ++y)
		png_write_row(png, rows.row(y));
	png_write_end(png, nullptr);
	return true;
}

/// Raw bytes of rows per band deflated on a thread of its own: enough that a band's own stream
/// costs next to nothing in size, few enough that the bands waiting for their turn stay small.
constexpr std::size_t bandBytes = 256 * 1024;
/// Compressed bytes per IDAT chunk of a band.
constexpr std::size_t chunkData = 64 * 1024;

std::size_t packedRowBytes(const ImageRows &rows)
{
	const bool alpha = rows.order == PixelOrder::rgba || rows.order == PixelOrder::bgra;
	return std::size_t(rows.width) * (alpha ? 4 : 3);
}

int bandRowsOf(const ImageRows &rows)
{
	return int(std::clamp<std::size_t>(bandBytes / packedRowBytes(rows), 1, std::size_t(rows.height)));
}

/// Threads to deflate the picture's bands on: the cores this thread may run on, at most eight.
/// One (libpng in one pass) for a picture of fewer than two bands, or for a filter other than
/// none or up, the ones that filter a row alike on any thread.
int bandedThreads(const ImageRows &rows, const PngSettings &settings)
{
	const int filter = settings.filter;
	if ((filter != PNG_FILTER_UP && filter != PNG_FILTER_NONE) || rows.height < 2 * bandRowsOf(rows))
		return 1;
	cpu_set_t cores;
	CPU_ZERO(&cores);
	const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores)
									     : int(std::thread::hardware_concurrency());
	return std::clamp(usable, 1, 8);
}

void putBigEndian(unsigned char *at, std::uint32_t value)
{
	at[0] = static_cast<unsigned char>(value >> 24);
	at[1] = static_cast<unsigned char>(value >> 16);
	at[2] = static_cast<unsigned char>(value >> 8);
	at[3] = static_cast<unsigned char>(value);
}

/// The IDAT chunks and the end of a picture whose header is written, from bands of rows each
/// deflated on a worker thread into a stream of its own that ends with a sync flush on a byte
/// boundary: joined in order they are one zlib stream (the first band's with the zlib header, the
/// last one finished), followed by the Adler-32 of all filtered rows, combined from the bands'.
/// Rows are filtered against the row above whichever band it lies in. The band at the head writes
/// its chunks straight into the file's bytes; a later band keeps its own until the head reaches
/// it, and no worker starts a band as many bands ahead of the head as there are threads, so only
/// a few bands' compressed bytes wait beside the file.
class BandedDeflate
{
public:
	BandedDeflate(const ImageRows &rows, const PngSettings &settings, int threads, const ByteSink &sink)
		: rows_(rows), level_(compressionLevel(settings)), up_(settings.filter == PNG_FILTER_UP),
		  threads_(threads), bandRows_(bandRowsOf(rows)), bandCount_((rows.height + bandRows_ - 1) / bandRows_),
		  rowBytes_(packedRowBytes(rows)), sink_(sink), bands_(std::size_t(bandCount_))
	{
	}

	/// False when zlib, memory or the sink failed. The calling thread works too.
	bool run()
	{
		{
			std::vector<std::jthread> workers;
			try {
				for (int i = 1; i < threads_; ++i)
					workers.emplace_back([this] { work(); });
			} catch (const std::system_error &) {
				// Fewer threads do the same work.
			} catch (const std::bad_alloc &) {
			}
			work();
		}
		if (failed_)
			return false;
		uLong adler = bands_[0].adler;
		for (std::size_t i = 1; i < bands_.size(); ++i)
			adler = adler32_combine(adler, bands_[i].adler, z_off_t(bands_[i].length));
		unsigned char checksum[4];
		putBigEndian(checksum, std::uint32_t(adler));
		std::vector<unsigned char> chunk(12 + sizeof checksum);
		std::copy(std::begin(checksum), std::end(checksum), chunk.begin() + 8);
		sealChunk(chunk.data(), sizeof checksum);
		static constexpr unsigned char end[] = { 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82 };
		return sink_(chunk) && sink_(end);
	}

private:
	struct Band {
		/// Its chunks while an earlier band is at the head, each in the buffer it was deflated into.
		std::vector<std::vector<unsigned char>> waiting;
		uLong adler = 1;
		uLong length = 0;
		bool done = false;
	};

	/// Takes bands in order until none is left or one failed.
	void work()
	{
		for (;;) {
			int index;
			{
				std::unique_lock lock(mutex_);
				headMoved_.wait(lock, [this] { return failed_ || next_ >= bandCount_ || next_ < head_ + threads_; });
				if (failed_ || next_ >= bandCount_)
					return;
				index = next_++;
			}
			bool done = false;
			try {
				done = deflateBand(index);
			} catch (const std::bad_alloc &) {
			}
			if (!done) {
				{
					std::lock_guard lock(mutex_);
					failed_ = true;
				}
				headMoved_.notify_all();
				return;
			}
		}
	}

	/// Length, type and CRC around a chunk's data, which starts 8 bytes in.
	static void sealChunk(unsigned char *chunk, std::size_t length)
	{
		putBigEndian(chunk, std::uint32_t(length));
		std::copy_n("IDAT", 4, chunk + 4);
		putBigEndian(chunk + 8 + length, std::uint32_t(crc32(0, chunk + 4, uInt(length + 4))));
	}

	/// Hands the chunk on: to the sink at the head, else kept (and the band given a new buffer).
	/// False once the sink failed.
	bool emit(int index, std::vector<unsigned char> &chunk, std::size_t length)
	{
		sealChunk(chunk.data(), length);
		std::lock_guard lock(mutex_);
		if (index == head_) {
			if (!failed_ && !sink_({ chunk.data(), 12 + length }))
				failed_ = true;
			return !failed_;
		}
		chunk.resize(12 + length);
		bands_[std::size_t(index)].waiting.push_back(std::move(chunk));
		chunk = std::vector<unsigned char>(12 + chunkData);
		return !failed_;
	}

	bool finish(int index, uLong adler, uLong length)
	{
		bool written = true;
		{
			std::lock_guard lock(mutex_);
			Band &band = bands_[std::size_t(index)];
			band.adler = adler;
			band.length = length;
			band.done = true;
			while (head_ < bandCount_ && bands_[std::size_t(head_)].done) {
				if (++head_ == bandCount_)
					break;
				for (const std::vector<unsigned char> &chunk : std::exchange(bands_[std::size_t(head_)].waiting, {}))
					if (written && !failed_ && !sink_(chunk))
						written = false;
			}
		}
		headMoved_.notify_all();
		return written;
	}

	bool deflateBand(int index)
	{
		const int first = index * bandRows_;
		const int end = std::min(first + bandRows_, rows_.height);
		const bool last = index == bandCount_ - 1;
		z_stream stream{};
		// libpng's choices for filtered rows: the same window and memory, and the filtered strategy.
		if (deflateInit2(&stream, level_, Z_DEFLATED, index == 0 ? 15 : -15, 8,
				 up_ ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK)
			return false;
		std::vector<unsigned char> above(rowBytes_, 0), row(rowBytes_), filtered(rowBytes_ + 1);
		std::vector<unsigned char> chunk(12 + chunkData);
		if (up_ && first > 0)
			rows_.pack(first - 1, 1, above.data());
		uLong adler = adler32(0, nullptr, 0);
		stream.next_out = chunk.data() + 8;
		stream.avail_out = uInt(chunkData);
		bool failed = false;
		for (int y = first; y < end && !failed; ++y) {
			if (up_) {
				rows_.pack(y, 1, row.data());
				filtered[0] = PNG_FILTER_VALUE_UP;
				for (std::size_t i = 0; i < rowBytes_; ++i)
					filtered[i + 1] = static_cast<unsigned char>(row[i] - above[i]);
				std::swap(row, above);
			} else {
				filtered[0] = PNG_FILTER_VALUE_NONE;
				rows_.pack(y, 1, filtered.data() + 1);
			}
			adler = adler32(adler, filtered.data(), uInt(filtered.size()));
			stream.next_in = filtered.data();
			stream.avail_in = uInt(filtered.size());
			const int flush = y + 1 < end ? Z_NO_FLUSH : last ? Z_FINISH
									  : Z_SYNC_FLUSH;
			for (;;) {
				if (stream.avail_out == 0) {
					if (!emit(index, chunk, chunkData)) {
						failed = true;
						break;
					}
					stream.next_out = chunk.data() + 8;
					stream.avail_out = uInt(chunkData);
				}
				const int result = deflate(&stream, flush);
				if (result == Z_STREAM_ERROR) {
					failed = true;
					break;
				}
				// A flush is complete once deflate leaves output room unused.
				if (flush == Z_FINISH ? result == Z_STREAM_END : stream.avail_in == 0 && stream.avail_out != 0)
					break;
			}
		}
		deflateEnd(&stream);
		if (failed)
			return false;
		if (const std::size_t written = chunkData - stream.avail_out; written && !emit(index, chunk, written))
			return false;
		return finish(index, adler, uLong(end - first) * uLong(rowBytes_ + 1));
	}

	const ImageRows &rows_;
	const int level_;
	const bool up_;
	const int threads_;
	const int bandRows_;
	const int bandCount_;
	const std::size_t rowBytes_;
	const ByteSink &sink_;
	std::mutex mutex_;
	std::condition_variable headMoved_;
	std::vector<Band> bands_;
	/// The next band to start, and the first not yet wholly handed to the sink.
	int next_ = 0;
	int head_ = 0;
	bool failed_ = false;
};

} // namespace

/// Any thread.
bool encodePng(const ImageRows &rows, const PngSettings &settings, const ByteSink &sink)
{
	std::optional<png_time> time;
	if (const auto &t = settings.time) {
		png_time stamp{};
		stamp.year = png_uint_16(t->year), stamp.month = png_byte(t->month), stamp.day = png_byte(t->day);
		stamp.hour = png_byte(t->hour), stamp.minute = png_byte(t->minute), stamp.second = png_byte(t->second);
		time = stamp;
	}
	// libpng takes the texts as mutable C strings; it only reads them.
	std::vector<PngText> text = settings.texts;
	std::vector<png_text> chunks(text.size());
	for (std::size_t i = 0; i < text.size(); ++i) {
		chunks[i].compression = PNG_TEXT_COMPRESSION_NONE;
		chunks[i].key = text[i].key.data();
		chunks[i].text = text[i].text.data();
		chunks[i].text_length = text[i].text.size();
	}
	png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignoreWarning);
	if (!png)
		return false;
	png_infop info = png_create_info_struct(png);
	if (!info) {
		png_destroy_write_struct(&png, nullptr);
		return false;
	}
	png_set_write_fn(png, const_cast<ByteSink *>(&sink), append, flush);
	const int threads = bandedThreads(rows, settings);
	bool done = writeHeader(png, info, rows, chunks, time, settings);
	if (done && threads < 2)
		done = writeRows(png, rows);
	png_destroy_write_struct(&png, &info);
	return done && (threads < 2 || BandedDeflate(rows, settings, threads, sink).run());
}

/// Any thread.
std::optional<std::vector<unsigned char>> encodePng(const ImageRows &rows, const PngSettings &settings,
						    std::size_t reserve)
{
	std::vector<unsigned char> bytes;
	bytes.reserve(reserve);
	const ByteSink sink = [&bytes](std::span<const unsigned char> piece) {
		bytes.insert(bytes.end(), piece.begin(), piece.end());
		return true;
	};
	if (!encodePng(rows, settings, sink))
		return std::nullopt;
	return bytes;
}

} // namespace KXMediaKit
