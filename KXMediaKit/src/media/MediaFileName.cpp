/*
 * Joins local time to the millisecond, an optional checked info text and the type's extension into
 * a URL; whether that name is already taken is not checked here.
 */
#include "MediaFileName.h"

#include <cstdio>
#include <ctime>

namespace KXMediaKit {

std::string timestampName(std::chrono::system_clock::time_point time)
{
	using namespace std::chrono;
	const auto sinceEpoch = time.time_since_epoch();
	// Floor, not truncation, keeps the remainder non-negative before 1970: -0.25 s gives second -1
	// and 750 ms.
	const auto wholeSeconds = floor<seconds>(sinceEpoch);
	const auto milliseconds = duration_cast<std::chrono::milliseconds>(sinceEpoch - wholeSeconds).count();
	const std::time_t clock = std::time_t(wholeSeconds.count());
	std::tm local{};
	::localtime_r(&clock, &local);
	// snprintf's %d prints ASCII digits whatever the locale.
	char text[64];
	std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
		      local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, int(milliseconds % 1000));
	return text;
}

bool isSafeInfo(std::string_view info)
{
	// Only the whole text is compared with the dot names, so "a..b" passes, as does an empty info,
	// which leaves a bare "_" in the name.
	return info != "." && info != ".." && info.find('/') == std::string_view::npos &&
	       info.find('\0') == std::string_view::npos;
}

std::optional<KXBase::URL> mediaFileURL(const KXBase::URL &directory, const UniformType &type,
					const std::optional<std::string> &info, std::chrono::system_clock::time_point time)
{
	const auto extension = type.preferredExtension();
	if (!extension || (info && !isSafeInfo(*info)))
		return std::nullopt;
	std::string name = timestampName(time);
	if (info)
		name += "_" + *info;
	return directory.appendingPathComponent(name + "." + *extension);
}

} // namespace KXMediaKit
