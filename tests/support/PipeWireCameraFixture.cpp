// A private PipeWire daemon with one camera node, for tests in other languages (Python's):
//   kx-pipewire-camera NODE-NAME ENCODING WIDTH HEIGHT FPS
// prints the daemon's runtime directory (XDG_RUNTIME_DIR for the clients) on its first line, or
// "unavailable: <reason>", and runs until its standard input ends.
#include "PipeWireDaemon.h"

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
	if (argc != 6) {
		std::fprintf(stderr, "usage: %s NODE-NAME ENCODING WIDTH HEIGHT FPS\n", argv[0]);
		return 2;
	}
	std::string whyNot;
	auto daemon = KXCameraKit::Testing::PipeWireDaemon::start(whyNot);
	if (!daemon) {
		std::cout << "unavailable: " << whyNot << std::endl;
		return 0;
	}
	const KXCameraKit::Testing::ProducerFormat format{ argv[2], std::stoi(argv[3]), std::stoi(argv[4]), std::stoi(argv[5]) };
	auto camera = daemon->publishCamera(argv[1], format);
	std::cout << daemon->runtimeDirectory().string() << std::endl;
	for (std::string line; std::getline(std::cin, line);) {
	}
	return 0;
}
