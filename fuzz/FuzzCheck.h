#pragma once

#include <cstdlib>

/// A property every input must keep: a violation aborts, which libFuzzer reports with the input.
inline void fuzzCheck(bool condition)
{
	if (!condition)
		std::abort();
}
