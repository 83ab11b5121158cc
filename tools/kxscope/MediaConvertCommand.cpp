#include "MediaConvertCommand.h"

#include "Failure.h"
#include "MediaCommand.h"
#include "VerboseSink.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace kxscope {

void addMediaConvertCommand(MediaCommand &media)
{
	auto options = std::make_shared<MediaConvertOptions>();
	auto &command = media.add("convert", "convert a picture or a movie into another type (by the extensions)",
				  [options] { runMediaConvert(*options); });
	command.add_option("SRC", options->source, "the file to convert")->required();
	command.add_option("DST", options->destination, "the new file; an existing file is never replaced")->required();
	command.add_flag("--verbose", options->verbose, "print the log texts, with the reason of a failure");
}

/// Main thread. Each kind of media tries the source in turn; the first that takes it converts it.
void runMediaConvert(const MediaConvertOptions &options)
{
	if (options.verbose)
		VerboseSink::install();
	// The converters would refuse it too; this says why.
	std::error_code error;
	if (const auto type = std::filesystem::symlink_status(options.destination, error).type();
	    type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none)
		throw runFailure(options.destination + ": exists; an existing file is never replaced");
	std::optional<std::string> converted = convertImage(options);
	if (!converted)
		converted = convertMovie(options);
	if (!converted)
		throw usageError(options.source + ": the extension names no movie type");
	std::printf("%s\n", converted->c_str());
}

} // namespace kxscope
