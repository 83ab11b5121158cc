#pragma once

// The CPU time the benchmark's own process has used, user and system, as peers measured from
// outside (time, getrusage of a child) count it.

#include <sys/resource.h>

namespace ProcessCpuTime {

/// Seconds of user plus system CPU time of this process so far. Any thread.
inline double seconds()
{
	rusage usage{};
	::getrusage(RUSAGE_SELF, &usage);
	const auto toSeconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
	return toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime);
}

} // namespace ProcessCpuTime
