#pragma once

#include <filesystem>
#include <memory>

namespace KXCameraKit {

/// Marks a recording file in the temporary directory as this process's while it exists: a hidden
/// file beside it, ".<name>.claim", locked for as long as the claim lives. A process that died
/// (killed while recording) leaves the movie and an unlocked claim behind, which sweep() removes;
/// a movie without a claim is never touched. Any thread.
class RecordingClaim
{
public:
	/// Claims the movie; nothing when the claim cannot be made (the recording goes on, unclaimed).
	static std::unique_ptr<RecordingClaim> make(const std::filesystem::path &movie);
	/// Ends the claim (the movie itself stays).
	~RecordingClaim();
	RecordingClaim(const RecordingClaim &) = delete;
	RecordingClaim &operator=(const RecordingClaim &) = delete;

	/// Removes the movies of the directory whose claims nobody holds, and those claims: only
	/// movies named "<UUID>.mov" with claims of this user. Returns how many movies it removed.
	static int sweep(const std::filesystem::path &directory);

	/// The claim's file for a movie.
	static std::filesystem::path claimPath(const std::filesystem::path &movie);

private:
	RecordingClaim(std::filesystem::path path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}
	std::filesystem::path path_;
	int descriptor_;
};

} // namespace KXCameraKit
