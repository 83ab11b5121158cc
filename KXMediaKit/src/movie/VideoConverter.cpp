/*
 * Turns a movie file into another container type, choosing the way by the extensions of the two
 * URLs: a plain copy when both name the same type, a stream-copy export when they differ. Every
 * convert call ends in convertWithReason(), which makes its checks on the main thread. An export
 * then runs on the global dispatch queue and hands its outcome back to the main queue, where
 * finishExport() places or discards the pending file before the completion is called. The shared
 * state is the one running session: progress() and cancel() act on it, and while it is set a
 * further conversion is refused as busy.
 */
#include <KXMediaKit/VideoConverter.h>

#include "Log.h"
#include "MovieRemuxer.h"
#include "files/FilePlacement.h"
#include "files/UniformType.h"

#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>

#include <array>
#include <filesystem>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "VideoConverter";

// Indexed by the numeric value of VideoConverterError, so the order here must follow the
// enumerators; describe() uses at(), which throws for a value past the last text.
constexpr std::array<std::string_view, 7> descriptions{
	"no file exists at the source's path",
	"the source's extension does not name a movie type",
	"the destination's extension does not name a movie type",
	"an export of this converter is still running",
	"the export was cancelled",
	"the export failed",
	"copying the movie failed",
};

// Judges by the URL's extension alone and never looks at the file's content. A known extension
// whose type does not conform to movie gives nothing, just like an unknown one.
std::optional<UniformType> movieType(const KXBase::URL &url)
{
	auto type = UniformType::forExtension(url.pathExtension());
	if (!type || !type->conforms(UniformType::movie()))
		return std::nullopt;
	return type;
}

} // namespace

/// Any thread.
int errorCode(VideoConverterError error)
{
	return static_cast<int>(error);
}

/// Any thread.
std::string_view describe(VideoConverterError error)
{
	return descriptions.at(std::size_t(error));
}

/// Any thread.
std::string VideoConverterFailure::description() const
{
	return reason.empty() ? std::string(describe(error)) : reason;
}

// Held through a shared_ptr so that a running export can keep a weak_ptr to it and find out
// whether the converter still exists.
class VideoConverter::Private
{
public:
	/// The running export; written and cleared on the main thread only.
	std::shared_ptr<MovieRemuxer> currentSession;
};

namespace {

// What the export came to, on the main thread once run() has returned: a cancel asked for at
// any time before this counts, since the file is only linked in here.
VideoConverter::ResultWithReason finishExport(MovieRemuxer &session, MovieRemuxer::Outcome outcome, NameConflict conflict,
					      const KXBase::URL &destination)
{
	// Overrides a failed outcome as well as a completed one, so a cancelled export never reports a
	// failure reason.
	if (session.isCancelled())
		outcome = MovieRemuxer::Outcome::cancelled;
	switch (outcome) {
	case MovieRemuxer::Outcome::completed: {
		auto placed = session.place(conflict);
		// Returns the path that place() reports rather than the requested destination, as the two
		// can differ when a name conflict is resolved.
		if (placed)
			return KXBase::URL::fileURL(*placed);
		const std::string reason = "cannot place " + destination.path().string() + ": " + placed.error().message();
		Log::error(logCategory, reason);
		session.discard();
		return KXBase::Failure(VideoConverterFailure{ VideoConverterError::failed, reason });
	}
	case MovieRemuxer::Outcome::cancelled:
		session.discard();
		return KXBase::Failure(VideoConverterFailure{ VideoConverterError::cancelled, {} });
	case MovieRemuxer::Outcome::failed:
		session.discard();
		return KXBase::Failure(VideoConverterFailure{ VideoConverterError::failed, session.failureReason() });
	}
	// Reached only if outcome holds no enumerator's value, since each case above returns.
	session.discard();
	return KXBase::Failure(VideoConverterFailure{ VideoConverterError::unknown, {} });
}

} // namespace

/// Main thread.
VideoConverter::VideoConverter() : d(std::make_shared<Private>()) {}

/// Main thread. A running export goes on and still completes.
VideoConverter::~VideoConverter() = default;

/// Main thread.
std::optional<float> VideoConverter::progress() const
{
	KX_ASSERT_MAIN_THREAD();
	if (!d->currentSession)
		return std::nullopt;
	return d->currentSession->progress();
}

/// Main thread.
void VideoConverter::cancel()
{
	KX_ASSERT_MAIN_THREAD();
	if (d->currentSession)
		d->currentSession->cancel();
}

/// Main thread.
void VideoConverter::convert(const KXBase::URL &source, const KXBase::URL &destination, Completion completion)
{
	convert(source, destination, NameConflict::fail, std::move(completion));
}

/// Main thread.
void VideoConverter::convert(const KXBase::URL &source, const KXBase::URL &destination, NameConflict conflict,
			     Completion completion)
{
	// Adapts the plain completion by dropping the reason text and passing on the error code. The
	// wrapper itself is never empty, so the test for a missing completion has to be made inside
	// it.
	convertWithReason(source, destination, conflict, [completion = std::move(completion)](ResultWithReason result) {
		if (!completion)
			return;
		if (result)
			completion(std::move(*result));
		else
			completion(KXBase::Failure(result.error().error));
	});
}

/// Main thread. Completes at once, on this thread, for a failed check, a copy and a refused
/// export; otherwise on the main queue once the export has ended.
void VideoConverter::convertWithReason(const KXBase::URL &source, const KXBase::URL &destination,
				       NameConflict conflict, CompletionWithReason completion)
{
	KX_ASSERT_MAIN_THREAD();
	// Both helpers refer to this call's own parameter and serve the paths that end before it
	// returns; the export's closures below capture completion by value instead.
	const auto complete = [&completion](ResultWithReason result) {
		if (completion)
			completion(std::move(result));
	};
	const auto fail = [&complete](VideoConverterError error, std::string reason = {}) {
		complete(KXBase::Failure(VideoConverterFailure{ error, std::move(reason) }));
	};
	if (d->currentSession)
		return fail(VideoConverterError::busy);
	std::error_code error;
	// The error_code overload returns false instead of throwing when the path cannot be examined,
	// so that case is reported as not found too.
	if (!std::filesystem::exists(source.path(), error))
		return fail(VideoConverterError::inputFileNotFound,
			    source.path().string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
	const auto sourceType = movieType(source);
	if (!sourceType)
		return fail(VideoConverterError::invalidInputFormat);
	const auto destinationType = movieType(destination);
	if (!destinationType)
		return fail(VideoConverterError::invalidOutputFormat);

	// Maps the public enum to the internal one of the same name; any value but appendNumber
	// becomes fail, so an existing file is not replaced by default.
	const KXMediaKit::NameConflict placement = conflict == NameConflict::appendNumber
							   ? KXMediaKit::NameConflict::appendNumber
							   : KXMediaKit::NameConflict::fail;
	if (*sourceType == *destinationType) {
		auto copied = placeCopy(source.path(), destination.path(), placement);
		if (!copied) {
			const std::string reason = "cannot copy " + source.path().string() + " to " +
						   destination.path().string() + ": " + copied.error().message();
			Log::error(logCategory, reason);
			return fail(VideoConverterError::unknown, reason);
		}
		return complete(KXBase::URL::fileURL(*copied));
	}

	// Spares a whole export that could only end in failure; the link at the end still checks.
	const auto existing = std::filesystem::symlink_status(destination.path(), error).type();
	// symlink_status() does not follow links, so even a dangling link at the destination counts as
	// existing. A status that cannot be read gives none and is let through, leaving the verdict to
	// the steps below.
	if (placement == KXMediaKit::NameConflict::fail && existing != std::filesystem::file_type::not_found &&
	    existing != std::filesystem::file_type::none) {
		Log::error(logCategory, destination.path().string(), " exists");
		return fail(VideoConverterError::failed, destination.path().string() + " exists");
	}
	auto opened = MovieRemuxer::open(source.path(), *sourceType, destination.path(), *destinationType);
	if (!opened)
		return fail(VideoConverterError::failed, opened.error());
	std::shared_ptr<MovieRemuxer> session = std::move(*opened);

	// Set before the job is queued, so progress(), cancel() and the busy check see the export at
	// once. The closure that clears it runs on the main queue and so cannot overtake this
	// function.
	d->currentSession = session;
	// Weak, so the job does not prolong the converter's state: if the converter is destroyed
	// first, lock() gives null and the export is still finished and reported.
	std::weak_ptr<Private> converter = d;
	KXBase::DispatchQueue::global().async([session, converter, placement, destination, completion]() {
		const MovieRemuxer::Outcome outcome = session->run();
		KXBase::MainQueue::async([session, converter, placement, destination, completion, outcome]() {
			ResultWithReason result = finishExport(*session, outcome, placement, destination);
			// Cleared before the completion is called, so the completion may start the next
			// conversion without being refused as busy.
			if (auto owner = converter.lock(); owner && owner->currentSession == session)
				owner->currentSession.reset();
			if (completion)
				completion(std::move(result));
		});
	});
}

} // namespace KXMediaKit
