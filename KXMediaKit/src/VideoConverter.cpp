#include <KXMediaKit/VideoConverter.h>

#include "FilePlacement.h"
#include "Log.h"
#include "MovieRemuxer.h"
#include "UniformType.h"

#include <KXBase/DispatchQueue.h>
#include <KXBase/MainQueue.h>

#include <array>
#include <filesystem>

namespace KXMediaKit {

namespace {

constexpr std::string_view logCategory = "VideoConverter";

constexpr std::array<std::string_view, 7> descriptions{
	"no file exists at the source's path",
	"the source's extension does not name a movie type",
	"the destination's extension does not name a movie type",
	"an export of this converter is still running",
	"the export was cancelled",
	"the export failed",
	"copying the movie failed",
};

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

class VideoConverter::Private
{
public:
	/// The running export; written and cleared on the main thread only.
	std::shared_ptr<MovieRemuxer> currentSession;
};

namespace {

// What the export came to, on the main thread once run() has returned: a cancel asked for at
// any time before this counts, since the file is only linked in here.
VideoConverter::Result finishExport(MovieRemuxer &session, MovieRemuxer::Outcome outcome, NameConflict conflict,
				    const KXBase::URL &destination)
{
	if (session.isCancelled())
		outcome = MovieRemuxer::Outcome::cancelled;
	switch (outcome) {
	case MovieRemuxer::Outcome::completed: {
		auto placed = session.place(conflict);
		if (placed)
			return KXBase::URL::fileURL(*placed);
		Log::error(logCategory, "cannot place ", destination.path().string(), ": ", placed.error().message());
		session.discard();
		return KXBase::Failure(VideoConverterError::failed);
	}
	case MovieRemuxer::Outcome::cancelled:
		session.discard();
		return KXBase::Failure(VideoConverterError::cancelled);
	case MovieRemuxer::Outcome::failed:
		session.discard();
		return KXBase::Failure(VideoConverterError::failed);
	}
	session.discard();
	return KXBase::Failure(VideoConverterError::unknown);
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

/// Main thread. Completes at once, on this thread, for a failed check, a copy and a refused
/// export; otherwise on the main queue once the export has ended.
void VideoConverter::convert(const KXBase::URL &source, const KXBase::URL &destination, NameConflict conflict,
			     Completion completion)
{
	KX_ASSERT_MAIN_THREAD();
	const auto complete = [&completion](Result result) {
		if (completion)
			completion(std::move(result));
	};
	if (d->currentSession)
		return complete(KXBase::Failure(VideoConverterError::busy));
	std::error_code error;
	if (!std::filesystem::exists(source.path(), error))
		return complete(KXBase::Failure(VideoConverterError::inputFileNotFound));
	const auto sourceType = movieType(source);
	if (!sourceType)
		return complete(KXBase::Failure(VideoConverterError::invalidInputFormat));
	const auto destinationType = movieType(destination);
	if (!destinationType)
		return complete(KXBase::Failure(VideoConverterError::invalidOutputFormat));

	const KXMediaKit::NameConflict placement = conflict == NameConflict::appendNumber
							   ? KXMediaKit::NameConflict::appendNumber
							   : KXMediaKit::NameConflict::fail;
	if (*sourceType == *destinationType) {
		auto copied = placeCopy(source.path(), destination.path(), placement);
		if (!copied) {
			Log::error(logCategory, "cannot copy ", source.path().string(), " to ", destination.path().string(),
				   ": ", copied.error().message());
			return complete(KXBase::Failure(VideoConverterError::unknown));
		}
		return complete(KXBase::URL::fileURL(*copied));
	}

	// Spares a whole export that could only end in failure; the link at the end still checks.
	const auto existing = std::filesystem::symlink_status(destination.path(), error).type();
	if (placement == KXMediaKit::NameConflict::fail && existing != std::filesystem::file_type::not_found &&
	    existing != std::filesystem::file_type::none) {
		Log::error(logCategory, destination.path().string(), " exists");
		return complete(KXBase::Failure(VideoConverterError::failed));
	}
	std::shared_ptr<MovieRemuxer> session = MovieRemuxer::open(source.path(), *sourceType, destination.path(), *destinationType);
	if (!session)
		return complete(KXBase::Failure(VideoConverterError::failed));

	d->currentSession = session;
	std::weak_ptr<Private> converter = d;
	KXBase::DispatchQueue::global().async([session, converter, placement, destination, completion]() {
		const MovieRemuxer::Outcome outcome = session->run();
		KXBase::MainQueue::async([session, converter, placement, destination, completion, outcome]() {
			Result result = finishExport(*session, outcome, placement, destination);
			if (auto owner = converter.lock(); owner && owner->currentSession == session)
				owner->currentSession.reset();
			if (completion)
				completion(std::move(result));
		});
	});
}

} // namespace KXMediaKit
