/*
 * Defines the convert subcommand and directs a conversion. After checking both paths it offers the
 * job to the picture converter, then to the movie converter, and prints the path that the
 * successful one returned.
 */
#include "MediaConvertCommand.h"

#include "CameraCommand.h"
#include "Failure.h"
#include "MediaCommand.h"
#include "VerboseSink.h"

#include <cstdio>
#include <filesystem>
#include <memory>

namespace kxscope {

void addMediaConvertCommand(MediaCommand &media)
{
	// The option storage is shared with the runner because parsing fills it and the runner reads
	// it after this function has returned.
	auto options = std::make_shared<MediaConvertOptions>();
	auto &command = media.add("convert", "convert a picture or a movie into another type (by the extensions)",
				  [options] { runMediaConvert(*options); });
	command.add_option("SRC", options->source, "the file to convert")->required();
	command.add_option("DST", options->destination, "the new file; an existing file is never replaced")->required();
	command.add_flag("--verbose", options->verbose, "print the library's log texts");
	command.add_flag("--json", options->json, "print the result as a JSON object");
}

Json convertedEvent(const std::filesystem::path &from, const std::filesystem::path &to)
{
	return { { "event", "converted" }, { "from", JsonOutput::path(from) }, { "to", JsonOutput::path(to) } };
}

/// Main thread. Each kind of media tries the source in turn; the first that takes it converts it.
void runMediaConvert(const MediaConvertOptions &options)
{
	if (options.verbose)
		VerboseSink::install();
	// The converters would refuse these too; this says why.
	std::error_code error;
	// The link itself is examined, not its target, so a dangling link counts as existing here and
	// is left for the converters to report.
	if (!std::filesystem::exists(std::filesystem::symlink_status(options.source, error)))
		throw runFailure(options.source + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
	checkNewFile(options.destination);
	std::optional<std::string> converted = convertImage(options);
	if (!converted)
		converted = convertMovie(options);
	// Both converters returned nothing, which means that neither took the job by its extension. A
	// failed conversion throws instead and never gets here.
	if (!converted)
		throw usageError(options.source + ": the extension names no movie type");
	JsonOutput(options.json).emit(convertedEvent(options.source, *converted), JsonOutput::path(*converted));
}

} // namespace kxscope
