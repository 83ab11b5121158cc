// kx-bench-hostile-files DIR [--small]: writes every hostile picture file (HostileImages.h) into
// DIR, one line with each name, for the hostile-file rows of hostile.py. --small writes only
// those small enough to be fuzzing seeds.
#include "HostileImages.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: kx-bench-hostile-files DIR [--small]\n");
		return 2;
	}
	const std::filesystem::path directory = argv[1];
	const bool small = argc > 2 && std::string(argv[2]) == "--small";
	std::filesystem::create_directories(directory);
	for (const HostileImages::File &file : HostileImages::all(!small)) {
		if (file.bytes.empty()) {
			std::fprintf(stderr, "kx-bench-hostile-files: %s could not be made\n", file.name.c_str());
			return 1;
		}
		std::ofstream(directory / file.name, std::ios::binary)
			.write(reinterpret_cast<const char *>(file.bytes.data()), std::streamsize(file.bytes.size()));
		std::printf("%s\n", file.name.c_str());
	}
	return 0;
}
