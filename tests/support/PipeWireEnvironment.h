#pragma once

#include "PipeWireDaemon.h"

#include <gtest/gtest.h>

#include <string>

namespace KXCameraKit::Testing {

/// The daemon of the test program, started before the first test (so the process's device
/// monitor connects to it) and stopped after the last.
class PipeWireEnvironment : public testing::Environment
{
public:
	void SetUp() override;
	void TearDown() override;

	/// The running daemon, or nullptr with the reason in skipReason().
	static PipeWireDaemon *daemon();
	static const std::string &skipReason();
};

} // namespace KXCameraKit::Testing

/// Skips the test, with the reason, when the private PipeWire daemon is not running.
#define KX_REQUIRE_PIPEWIRE()                                                                      \
	do {                                                                                       \
		if (!::KXCameraKit::Testing::PipeWireEnvironment::daemon())                        \
			GTEST_SKIP() << ::KXCameraKit::Testing::PipeWireEnvironment::skipReason(); \
	} while (false)
