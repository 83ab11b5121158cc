/*
 * Opens TIFFs through libtiff with handlers bound to the one handle: errors go to a string,
 * warnings are dropped. A failed open copies the message to a per-thread string and returns null.
 * A successful one moves the message string into the new object, where a later libtiff error
 * replaces it.
 */
#include "TiffFile.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace KXProcessingKit {

namespace {

thread_local std::string openError;

int keepMessage(TIFF *, void *userData, const char *module, const char *format, va_list arguments)
{
	char text[512];
	std::vsnprintf(text, sizeof text, format, arguments);
	*static_cast<std::string *>(userData) = (module ? std::string(module) + ": " : std::string()) + text;
	// Non-zero tells libtiff the message is handled, so its global handler does not print it as
	// well.
	return 1;
}

int dropWarning(TIFF *, void *, const char *, const char *, va_list)
{
	return 1;
}

} // namespace

TiffFile::TiffFile(TIFF *tiff, std::unique_ptr<std::string> message) : tiff_(tiff), message_(std::move(message)) {}

TiffFile::~TiffFile()
{
	// Closing can still report errors; message_ is destroyed after this body, so the handler's
	// pointer is still valid.
	TIFFClose(tiff_);
}

std::string TiffFile::lastOpenError()
{
	return openError;
}

std::unique_ptr<TiffFile> TiffFile::openDescriptor(int descriptor, const std::string &path, const char *mode)
{
	// On the heap, so the address given to the handler survives the move into the TiffFile.
	auto message = std::make_unique<std::string>();
	TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
	TIFFOpenOptionsSetErrorHandlerExtR(options, keepMessage, message.get());
	TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
	TIFF *tiff = TIFFFdOpenExt(descriptor, path.c_str(), mode, options);
	TIFFOpenOptionsFree(options);
	// libtiff leaves the descriptor open when this fails; after a success TIFFClose closes it.
	if (!tiff) {
		::close(descriptor);
		openError = message->empty() ? "cannot open " + path : *message;
		return nullptr;
	}
	return std::unique_ptr<TiffFile>(new TiffFile(tiff, std::move(message)));
}

std::unique_ptr<TiffFile> TiffFile::openPath(const std::string &path, const char *mode)
{
	auto message = std::make_unique<std::string>();
	TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
	TIFFOpenOptionsSetErrorHandlerExtR(options, keepMessage, message.get());
	TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, nullptr);
	TIFF *tiff = TIFFOpenExt(path.c_str(), mode, options);
	TIFFOpenOptionsFree(options);
	if (!tiff) {
		openError = message->empty() ? "cannot open " + path : *message;
		return nullptr;
	}
	return std::unique_ptr<TiffFile>(new TiffFile(tiff, std::move(message)));
}

} // namespace KXProcessingKit
