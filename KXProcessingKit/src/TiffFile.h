#pragma once

#include <tiffio.h>

#include <memory>
#include <string>

namespace KXProcessingKit {

/// A libtiff handle that closes with it and keeps libtiff's last error message for the caller,
/// instead of printing it. Any thread, one at a time per file.
class TiffFile
{
public:
	/// Opens a descriptor (owned from here on, even when opening fails) or a path in a libtiff
	/// mode ("r", "w", "w8").
	static std::unique_ptr<TiffFile> openDescriptor(int descriptor, const std::string &path, const char *mode);
	static std::unique_ptr<TiffFile> openPath(const std::string &path, const char *mode);
	~TiffFile();
	TiffFile(const TiffFile &) = delete;
	TiffFile &operator=(const TiffFile &) = delete;

	TIFF *get() const { return tiff_; }
	/// libtiff's last error, or the fallback when it said none.
	std::string error(const std::string &fallback) const { return message_->empty() ? fallback : *message_; }
	/// Why the last open failed, for a null result.
	static std::string lastOpenError();

private:
	TiffFile(TIFF *tiff, std::unique_ptr<std::string> message);
	TIFF *tiff_;
	std::unique_ptr<std::string> message_;
};

} // namespace KXProcessingKit
