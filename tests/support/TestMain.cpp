#include <KXBase/Log.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
	// Death tests fork; re-executing the binary keeps the child's threads and main context sane.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// KX_TEST_LOG=1 shows the libraries' log texts while a test is being debugged.
	if (std::getenv("KX_TEST_LOG")) {
		KXBase::LogSink::install([](KXBase::LogLevel level, std::string_view library, std::string_view category,
					    std::string_view message) {
			std::fprintf(stderr, "[%.*s %.*s/%.*s] %.*s\n", int(KXBase::logLevelName(level).size()),
				     KXBase::logLevelName(level).data(), int(library.size()), library.data(),
				     int(category.size()), category.data(), int(message.size()), message.data());
		});
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
