/*
 * Moves a finished or cut-short recording to its destination and reports the outcome as text;
 * deliverRecording() decides whether there is anything to keep and leaves the move to
 * moveWithoutReplacing().
 */
#include <KXVocabulary/RecordingDelivery.h>

namespace KXVocabulary {

std::error_code moveWithoutReplacing(const std::filesystem::path &from, const std::filesystem::path &to)
{
	// A link, unlike a rename, never replaces what is at the destination.
	std::error_code error;
	std::filesystem::create_hard_link(from, to, error);
	if (error == std::errc::cross_device_link) {
		error.clear();
		// copy_options::none fails on an existing destination, so the copy replaces nothing
		// either.
		std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
	}
	if (!error)
		std::filesystem::remove(from, error);
	return error;
}

std::string deliverRecording(const KXBase::URL &recorded, const std::optional<KXCameraKit::CaptureServiceError> &error,
			     const std::filesystem::path &destination)
{
	// An error does not rule out a usable file: unless the code is nothingRecorded, a file that
	// exists is still moved.
	const bool cutShort = error && error->code() != KXCameraKit::CaptureServiceError::Code::nothingRecorded &&
			      std::filesystem::exists(recorded.path());
	if (error && !cutShort)
		return "the recording failed: " + error->description();
	if (auto moved = moveWithoutReplacing(recorded.path(), destination))
		return "cannot write " + destination.string() + ": " + moved.message();
	if (cutShort)
		return "the recording was cut short (" + error->description() + "); what was recorded is in " +
		       destination.string();
	return {};
}

} // namespace KXVocabulary
