// kxscope: the command-line face of the libraries.
#include <KXBase/Version.h>
#include <KXDeviceKit/Version.h>
#include <KXSerial/Version.h>

#include <CLI/CLI.hpp>

#include <cstdio>

namespace {

void printVersions()
{
	std::printf("KXBase %s\nKXSerial %s\nKXDeviceKit %s\n", KXBASE_VERSION_STRING, KXSERIAL_VERSION_STRING,
		    KXDEVICEKIT_VERSION_STRING);
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{ "kxscope: microscope devices from the command line" };
	app.require_subcommand(1);
	app.add_subcommand("version", "print the library versions")->callback(printVersions);
	app.add_subcommand("demo", "an end-to-end session on the built-in simulators")->callback(printVersions);
	try {
		app.parse(argc, argv);
	} catch (const CLI::ParseError &error) {
		return app.exit(error) == 0 ? 0 : 2;
	}
	return 0;
}
