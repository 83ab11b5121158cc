#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

/// What ImageMagick, a reader independent of ours, sees as a picture's resolution across and
/// down, in pixels per centimetre; nothing when it reads none.
inline std::optional<std::pair<double, double>> identifiedPixelsPerCentimetre(const std::filesystem::path &file)
{
	const std::string command = "identify -units PixelsPerCentimeter -format '%x %y' '" + file.string() + "' 2>/dev/null";
	std::FILE *pipe = ::popen(command.c_str(), "r");
	if (!pipe)
		return std::nullopt;
	double across = 0, down = 0;
	const int read = std::fscanf(pipe, "%lf %lf", &across, &down);
	::pclose(pipe);
	if (read != 2)
		return std::nullopt;
	return std::pair{ across, down };
}
