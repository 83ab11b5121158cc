#pragma once

#include <KXBase/URL.h>
#include <KXCameraKit/CaptureServiceError.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace KXVocabulary {

/// Moves a file, by copying it where a link cannot cross file systems; never replaces a file at
/// the destination. Any thread.
std::error_code moveWithoutReplacing(const std::filesystem::path &from, const std::filesystem::path &to);

/// Takes a finished recording to its destination, from the camera's finish call (which deletes
/// the recorded file when it returns): a recording cut short (the camera was pulled out) keeps what
/// it holds. Returns the failure in words, empty when the movie is at the destination. Any thread.
std::string deliverRecording(const KXBase::URL &recorded, const std::optional<KXCameraKit::CaptureServiceError> &error,
			     const std::filesystem::path &destination);

} // namespace KXVocabulary
