/*
 * Checks that a log call formats its arguments only while a sink is installed, and what text the
 * sink then receives.
 */
#include <KXBase/Log.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KXBase::LogLevel;
using KXBase::logLevelName;
using KXBase::LogSink;

namespace {

struct TestLibrary {
	static constexpr const char *name = "KXTest";
};
using TestLog = KXBase::Log<TestLibrary>;

struct CountsFormatting {
	// A pointer, because the stream operator gets the value as const and still has to count.
	int *count;
	friend std::ostream &operator<<(std::ostream &stream, const CountsFormatting &value)
	{
		++*value.count;
		return stream << "formatted";
	}
};

} // namespace

TEST(Log, DiscardsWithoutFormattingUntilASinkIsInstalled)
{
	int formatted = 0;
	TestLog::info("Category", "value ", CountsFormatting{ &formatted });
	EXPECT_EQ(formatted, 0);

	std::vector<std::string> lines;
	LogSink::install([&](LogLevel level, std::string_view library, std::string_view category,
			     std::string_view message) {
		lines.push_back(std::string(logLevelName(level)) + " " + std::string(library) + " " +
				std::string(category) + ": " + std::string(message));
	});
	TestLog::good("Category", "找到裝置 => ", 42, " ", CountsFormatting{ &formatted });
	// An empty sink turns logging off again, before the lines captured by reference go out of
	// scope.
	LogSink::install({});
	TestLog::error("Category", "dropped");
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], "good KXTest Category: 找到裝置 => 42 formatted");
	EXPECT_EQ(formatted, 1);
}
