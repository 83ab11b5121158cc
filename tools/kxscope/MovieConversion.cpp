/*
 * Converts a movie while the main loop keeps turning. The converter's completion fills a local
 * optional; until then the loop waits in short slices, passes on an interruption once and
 * refreshes a bar on stderr. A finished conversion gives the written path, an invalid input format
 * gives nothing, and cancellation or another error throws a Failure.
 */
#include "Failure.h"
#include "Interruption.h"
#include "MediaConvertCommand.h"

#include <KXBase/RunLoop.h>
#include <KXMediaKit/VideoConverter.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace kxscope {

namespace {

using KXMediaKit::VideoConverter;
using KXMediaKit::VideoConverterError;

// The longest single wait in seconds, and so the pace at which progress is looked up.
constexpr double progressInterval = 0.1;

/// A one-line bar on stderr, drawn only when stderr is a terminal.
class ProgressBar
{
public:
	ProgressBar() : shown_(::isatty(STDERR_FILENO) == 1) {}
	ProgressBar(const ProgressBar &) = delete;
	ProgressBar &operator=(const ProgressBar &) = delete;
	~ProgressBar()
	{
		// Returns to the start of the line and erases it, so that later output does not follow the
		// bar.
		if (drawn_)
			std::fputs("\r\033[K", stderr);
	}

	void show(float fraction)
	{
		// Redrawn only when the whole percentage changes; the initial -1 lets 0 % be drawn as
		// well.
		const int percent = int(fraction * 100);
		if (!shown_ || percent == shownPercent_)
			return;
		shownPercent_ = percent;
		constexpr int width = 40;
		// A fraction of 0.5 fills 20 of the 40 places. It must stay within 0 and 1, or one of the
		// two lengths would turn negative.
		const int filled = int(fraction * width);
		std::string bar(std::size_t(filled), '#');
		bar.append(std::size_t(width - filled), '-');
		std::fprintf(stderr, "\r%3d%% [%s]", percent, bar.c_str());
		std::fflush(stderr);
		drawn_ = true;
	}

private:
	bool shown_;
	bool drawn_ = false;
	int shownPercent_ = -1;
};

} // namespace

/// Main thread.
std::optional<std::string> convertMovie(const MediaConvertOptions &options)
{
	const Interruption interruption;
	VideoConverter converter;
	std::optional<VideoConverter::ResultWithReason> result;
	converter.convertWithReason(KXBase::URL::fileURL(options.source), KXBase::URL::fileURL(options.destination),
				    VideoConverter::NameConflict::fail,
				    [&result](VideoConverter::ResultWithReason outcome) { result = std::move(outcome); });
	{
		// The bar's scope ends before the result is examined, so its line is erased before a
		// Failure is thrown.
		ProgressBar bar;
		bool cancelled = false;
		while (!result) {
			// Once cancelled, only the completion ends the wait: a predicate that stayed true
			// would return at once, never letting the loop deliver the completion.
			KXBase::RunLoop::runUntil(
				[&] { return result.has_value() || (interruption.requested() && !cancelled); },
				progressInterval);
			if (interruption.requested() && !cancelled) {
				converter.cancel();
				cancelled = true;
			}
			if (const auto progress = converter.progress())
				bar.show(*progress);
		}
	}
	if (*result)
		return (*result)->path().string();
	const VideoConverterError error = result->error().error;
	if (error == VideoConverterError::invalidInputFormat)
		return std::nullopt;
	if (error == VideoConverterError::cancelled)
		throw runFailure("cancelled; nothing was written");
	throw runFailure(options.source + " to " + options.destination + ": " + result->error().description());
}

} // namespace kxscope
