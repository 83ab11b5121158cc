/*
 * Drives PacketMatcher with byte streams, one byte per call, and compares the packets it returns
 * with the expected text. The matcher carries its buffer from one feed to the next, so each table
 * case and each test builds its own. The last test skips the matcher and asks descriptors directly
 * about whole candidates.
 */
#include "PacketMatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using KXBase::Data;
using KXSerial::PacketDescriptor;
using KXSerial::PacketDescriptorPtr;
using KXSerial::PacketMatcher;

namespace {

/// Feeds the bytes one at a time and collects the packets as text.
std::vector<std::string> feedAll(PacketMatcher &matcher, std::string_view bytes)
{
	std::vector<std::string> packets;
	for (const char byte : bytes) {
		if (auto packet = matcher.feed(static_cast<std::uint8_t>(byte)))
			packets.push_back(packet->toString());
	}
	return packets;
}

struct FramingCase {
	const char *what;
	PacketDescriptorPtr descriptor;
	std::string received;
	std::vector<std::string> packets;
};

Data text(std::string_view value)
{
	return Data::fromString(value);
}

} // namespace

TEST(PacketMatcher, FramesEachDescriptorForm)
{
	// Candidates end at the newest byte and grow backwards, which decides most results here. In
	// "@1@2\r" the final byte offers "\r", "2\r", then "@2\r", which matches before "@1@2\r" is
	// reached. With a maximum of 4, "@123\r" has lost its "@" by the time "\r" arrives. "ABA" is
	// refused because its prefix and suffix would share the "B". With an empty prefix the suffix
	// alone is already the shortest match, so the bytes before it are discarded.
	const FramingCase cases[] = {
		{ "prefix and suffix, garbage around", PacketDescriptor::withPrefix(text("@"), text("\r"), 6), "xx\r@09\rzz@AB\r", { "@09\r", "@AB\r" } },
		{ "prefix and suffix, shortest candidate wins over the longer one",
		  PacketDescriptor::withPrefix(text("@"), text("\r"), 8),
		  "@1@2\r",
		  { "@2\r" } },
		{ "prefix and suffix, a frame longer than the maximum is never seen",
		  PacketDescriptor::withPrefix(text("@"), text("\r"), 4),
		  "@123\r@12\r",
		  { "@12\r" } },
		{ "prefix and suffix, the oldest byte drops out of a full buffer",
		  PacketDescriptor::withPrefix(text("<"), text(">"), 3),
		  "<<<<<a>",
		  { "<a>" } },
		{ "multi-byte markers do not overlap", PacketDescriptor::withPrefix(text("AB"), text("BA"), 6), "ABA ABBA", { "ABBA" } },
		{ "empty prefix frames by suffix alone", PacketDescriptor::withPrefix({}, text("\n"), 4), "ab\ncdefg\n", { "\n", "\n" } },
		{ "exact packet inside garbage, twice", PacketDescriptor::withPacketData(text("OK\r")), "xOK\rOOK\rOK", { "OK\r", "OK\r" } },
		{ "exact packet, a near miss", PacketDescriptor::withPacketData(text("OK\r")), "OK\nOk\r", {} },
		{ "empty exact packet matches nothing", PacketDescriptor::withPacketData({}), "abc", {} },
		{ "evaluator, shortest accepted candidate",
		  PacketDescriptor::withEvaluator(4, [](const Data &d) { return d.size() >= 2 && d[0] == 'a'; }),
		  "aaab",
		  { "aa", "ab" } },
		{ "evaluator never offered more than its maximum",
		  PacketDescriptor::withEvaluator(3, [](const Data &d) { return d.size() > 3; }),
		  "abcdefgh",
		  {} },
		{ "zero maximum length matches nothing",
		  PacketDescriptor::withEvaluator(0, [](const Data &) { return true; }),
		  "abc",
		  {} },
	};
	for (const auto &c : cases) {
		PacketMatcher matcher(c.descriptor);
		// A failed expectation does not end the loop, so the label is what tells which case broke.
		EXPECT_EQ(feedAll(matcher, c.received), c.packets) << c.what;
	}
}

TEST(PacketMatcher, MatchClearsTheBufferAndBytesOfAMatchAreNotReused)
{
	// After "@1\r" the buffer is empty, so its "\r" cannot close a second frame with a later prefix.
	PacketMatcher matcher(PacketDescriptor::withPrefix(text("@"), text("\r"), 8));
	EXPECT_EQ(feedAll(matcher, "@1\r"), std::vector<std::string>{ "@1\r" });
	EXPECT_TRUE(matcher.buffer().empty());
	// Had the first frame stayed buffered, "@1\r2\r" would fit within 8 bytes and match here.
	EXPECT_EQ(feedAll(matcher, "2\r"), std::vector<std::string>{});
	// Unmatched bytes stay buffered, which gives the reset below something to clear.
	EXPECT_EQ(matcher.buffer().size(), 2u);
	matcher.reset();
	EXPECT_TRUE(matcher.buffer().empty());
}

TEST(PacketMatcher, KeepsAtMostTheMaximumLengthOverALongStream)
{
	PacketMatcher matcher(PacketDescriptor::withPacketData(text("END")));
	std::string stream(10000, 'x');
	stream += "END";
	EXPECT_EQ(feedAll(matcher, stream), std::vector<std::string>{ "END" });
	// None of these bytes can complete "END", so only trimming to the packet's 3 bytes keeps the
	// buffer from growing.
	for (int i = 0; i < 5000; ++i)
		matcher.feed('y');
	EXPECT_EQ(matcher.buffer().size(), 3u);
	EXPECT_EQ(std::string(matcher.buffer().begin(), matcher.buffer().end()), "yyy");
}

TEST(PacketMatcher, EvaluatorSeesEveryCandidateEndingAtTheNewestByteShortestFirst)
{
	std::vector<std::string> offered;
	// Refusing every candidate keeps the buffer from being cleared by a match. At "d" the full
	// buffer drops "a", so the longest candidate is "bcd", not "abcd".
	PacketMatcher matcher(PacketDescriptor::withEvaluator(3, [&](const Data &candidate) {
		offered.push_back(candidate.toString());
		return false;
	}));
	feedAll(matcher, "abcd");
	const std::vector<std::string> expected = { "a", "b", "ab", "c", "bc", "abc", "d", "cd", "bcd" };
	EXPECT_EQ(offered, expected);
}

TEST(PacketDescriptor, MatchesWholeCandidatesAndComparesByIdentity)
{
	auto frame = PacketDescriptor::withPrefix(text("@"), text("\r"), 5, std::string("answer"));
	EXPECT_TRUE(frame->matches(text("@12\r")));
	EXPECT_FALSE(frame->matches(text("@1234\r"))) << "longer than the maximum";
	EXPECT_FALSE(frame->matches(text("x@1\r")));
	// The cast throws unless the stored type is exactly std::string, hence the explicit string
	// passed above instead of a literal.
	EXPECT_EQ(std::any_cast<std::string>(frame->userInfo()), "answer");

	auto exact = PacketDescriptor::withPacketData(text("OK"));
	EXPECT_EQ(exact->maximumPacketLength(), 2u);
	EXPECT_TRUE(exact->matches(text("OK")));
	EXPECT_FALSE(exact->matches(text("OKK")));

	auto twin = PacketDescriptor::withPacketData(text("OK"));
	EXPECT_NE(exact, twin) << "equal rules are still distinct descriptors";
	EXPECT_NE(std::hash<PacketDescriptorPtr>{}(exact), std::hash<PacketDescriptorPtr>{}(twin));
}
