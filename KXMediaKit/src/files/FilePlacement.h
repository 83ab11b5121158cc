#pragma once

#include <KXBase/Result.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace KXMediaKit {

/// What placing a file does when its name is taken at the moment it is linked in.
enum class NameConflict {
	/// Fail with `EEXIST`; the file that is there stays as it is.
	fail,
	/// Try "name-1.ext", "name-2.ext", … (the number before the last extension) until one is free.
	appendNumber,
};

/// A new file written in its destination's directory that shows up under its name only when it
/// is complete, and never in place of a file that is there. Until `place()`, the content lives in
/// an unnamed file (`O_TMPFILE`) or, where the file system has none, under a hidden name that the
/// object holds an exclusive `flock` on, so `removeStalePendingFiles` can tell it from one a
/// killed process left; whatever is not placed is gone when the object is.
/// The file is created with mode 0666 less the umask, like any file a program creates.
/// One object is used by one thread at a time.
class PendingFile
{
public:
	/// Where the content is written until it is placed.
	enum class Storage {
		/// Unnamed (`O_TMPFILE`) where the file system allows it, else a hidden name.
		preferUnnamed,
		/// Unnamed too where /proc/self/fd also reaches it by a path, else a hidden name: for
		/// writers that reopen their output by path (`reopenPath()`).
		reopenable,
	};

	/// Creates the file in the directory of `destination`, which must exist.
	static KXBase::Result<PendingFile, std::error_code> create(const std::filesystem::path &destination,
								   Storage storage = Storage::preferUnnamed);

	PendingFile(PendingFile &&other) noexcept;
	PendingFile &operator=(PendingFile &&other) noexcept;
	PendingFile(const PendingFile &) = delete;
	PendingFile &operator=(const PendingFile &) = delete;
	~PendingFile();

	/// The open file, for writing; -1 once placed.
	int descriptor() const { return descriptor_; }
	/// The hidden name's full path (".<stem>.<random>.<extension>"); empty for an unnamed file.
	const std::filesystem::path &temporaryPath() const { return temporaryPath_; }
	/// A path that opens the pending content: the hidden name, or /proc/self/fd/N.
	std::filesystem::path reopenPath() const;

	/// Appends all of the bytes.
	std::error_code write(std::span<const std::uint8_t> bytes);
	/// Appends everything that can be read from the descriptor (from its current offset).
	std::error_code copyFrom(int sourceDescriptor);
	/// Links the content in under the destination's name (or a numbered one, as `conflict` says)
	/// without replacing anything, and gives the path it got. On failure the content stays
	/// pending and is removed with this object.
	KXBase::Result<std::filesystem::path, std::error_code> place(NameConflict conflict);
	/// Removes the pending content now; nothing is left to place.
	void discard() noexcept;

private:
	PendingFile() = default;
	std::error_code link(const std::string &name) const;

	int directory_ = -1;
	int descriptor_ = -1;
	std::filesystem::path destination_;
	std::filesystem::path temporaryPath_;
	std::string temporaryName_;
};

/// Removes the hidden files of pending content in `directory` that no live `PendingFile` holds:
/// what a killed process left. Only names of the exact pattern whose extension `ours` accepts
/// (without its dot) are looked at; an empty file younger than a minute is left, since its writer
/// may not have taken its lock yet. Any thread.
void removeStalePendingFiles(const std::filesystem::path &directory,
			     const std::function<bool(std::string_view extension)> &ours);

/// Letters and digits picked at random, for the names of temporary files. Any thread.
std::string randomNameSuffix(std::size_t length);
/// Gives the unnamed (`O_TMPFILE`) file open at `descriptor` the name `name` in `directory` (a
/// descriptor, or AT_FDCWD), never replacing a file there: 0, or -1 with errno (EEXIST). Any thread.
int linkUnnamedFile(int descriptor, int directory, const char *name);
/// Renames `from` to `to` in `directory` once `to` is seen free: the one way left where a file
/// system has neither the no-replace rename nor hard links (FAT through FUSE), with a window
/// between the look and the rename. 0, or -1 with errno (EEXIST when taken). Any thread.
int renameWhenFree(int directory, const char *from, const char *to);

/// Writes all of the bytes at the descriptor's offset, in pieces the kernel takes quickly, going
/// on after a short write or a signal.
std::error_code writeFully(int descriptor, std::span<const std::uint8_t> bytes);

/// Writes the bytes into a new file placed at `destination` as `PendingFile::place` does, and
/// gives the path it got. Any thread.
KXBase::Result<std::filesystem::path, std::error_code> placeData(const std::filesystem::path &destination,
								 std::span<const std::uint8_t> bytes,
								 NameConflict conflict);

/// Copies the regular file at `source` into a new file placed at `destination` as
/// `PendingFile::place` does, and gives the path it got. Any thread.
KXBase::Result<std::filesystem::path, std::error_code> placeCopy(const std::filesystem::path &source,
								 const std::filesystem::path &destination,
								 NameConflict conflict);

} // namespace KXMediaKit
