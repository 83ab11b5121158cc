/*
 * Checks the value types at their edges: byte ranges past the end, UUID text in either case, file
 * URLs that need normalising or escaping, and option sets whose raw value fills eight bits. Each
 * test builds its own values and shares no changing state with the others. Some option set checks
 * run at compile time, so a mistake there stops the build.
 */
#include <KXBase/Data.h>
#include <KXBase/OptionSet.h>
#include <KXBase/URL.h>
#include <KXBase/UUID.h>

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using namespace KXBase;

TEST(Data, SubdataClampsAndAffixesCompare)
{
	Data data = Data::fromString("@09\r");
	EXPECT_EQ(data.subdata(1, 2), Data::fromString("09"));
	EXPECT_EQ(data.subdata(3), Data::fromString("\r"));
	// An offset past the end gives empty data. Offset 2 leaves two of the four bytes, so a length
	// of 100 is cut to 2.
	EXPECT_TRUE(data.subdata(9).empty());
	EXPECT_EQ(data.subdata(2, 100), Data::fromString("9\r"));
	EXPECT_TRUE(data.hasPrefix(Data::fromString("@")));
	EXPECT_TRUE(data.hasSuffix(Data::fromString("\r")));
	EXPECT_FALSE(Data::fromString("@").hasSuffix(data));
	EXPECT_EQ(data.hexString(), "40 30 39 0D");
	EXPECT_EQ(std::hash<Data>()(data), std::hash<Data>()(Data::fromString("@09\r")));
}

TEST(UUID, RandomVersion4UpperCase)
{
	std::unordered_set<UUID> seen;
	for (int i = 0; i < 1000; ++i) {
		UUID uuid;
		const auto text = uuid.uuidString();
		ASSERT_EQ(text.size(), 36u);
		// In the 8-4-4-4-12 layout index 14 is the version digit. Index 19 starts the variant,
		// whose top bits 10 allow 8, 9, A or B.
		EXPECT_EQ(text[14], '4');
		EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
		EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
		EXPECT_EQ(UUID::fromString(text), uuid);
		EXPECT_TRUE(seen.insert(uuid).second);
	}
	EXPECT_FALSE(UUID::fromString("not-a-uuid"));
	EXPECT_EQ(UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")->uuidString(),
		  "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST(URL, ComponentsExtensionsAndEquality)
{
	auto url = URL::fileURL("/tmp/media/shot 1.tiff");
	EXPECT_EQ(url.lastPathComponent(), "shot 1.tiff");
	EXPECT_EQ(url.pathExtension(), "tiff");
	EXPECT_EQ(url.absoluteString(), "file:///tmp/media/shot%201.tiff");
	EXPECT_EQ(URL::fromString(url.absoluteString()), url);
	EXPECT_EQ(url.deletingPathExtension().appendingPathExtension("png").lastPathComponent(), "shot 1.png");
	EXPECT_EQ(URL::fileURL("/tmp/media/").appendingPathComponent("a.mov").path(), "/tmp/media/a.mov");
	// Dot segments and a trailing slash do not count in equality: both sides come to /tmp/media.
	EXPECT_EQ(URL::fileURL("/tmp/./media/../media/"), URL::fileURL("/tmp/media"));
	EXPECT_NE(URL::fileURL("/tmp/media"), URL::fileURL("/tmp/Media"));
	EXPECT_EQ(URL::fileURL("/tmp/media").deletingLastPathComponent(), URL::fileURL("/tmp"));
	EXPECT_TRUE(URL::fileURL("relative").path().is_absolute());
	EXPECT_FALSE(URL::fromString("http://example.invalid/x"));
	EXPECT_EQ(URL::fileURL("/tmp/noext").pathExtension(), "");
}

namespace {

// A narrow unsigned raw value: the complements in subtracting and remove are computed in int and
// must come back to eight bits without touching the members' neighbours.
class Narrow : public OptionSet<Narrow, std::uint8_t>
{
public:
	using OptionSet::OptionSet;
};

constexpr Narrow low{ std::uint8_t(0x01) }, high{ std::uint8_t(0x80) }, both{ low, high };
static_assert(both.rawValue() == 0x81 && both.subtracting(high) == low && (both ^ low) == high);

} // namespace

TEST(OptionSet, MembersAndUnions)
{
	struct Case {
		Narrow set, other;
		bool contains, intersects, disjoint;
	};
	const Narrow empty;
	// contains asks for every bit of other: 0x01 & 0x81 is not zero, so low intersects both, but
	// it lacks 0x80. The empty set is contained in every set and intersects none.
	for (const Case &c : { Case{ both, low, true, true, false }, Case{ low, both, false, true, false },
			       Case{ low, high, false, false, true }, Case{ low, empty, true, false, true },
			       Case{ empty, empty, true, false, true } }) {
		SCOPED_TRACE(testing::Message() << int(c.set.rawValue()) << " against " << int(c.other.rawValue()));
		EXPECT_EQ(c.set.contains(c.other), c.contains);
		EXPECT_EQ(c.other.isSubset(c.set), c.contains);
		EXPECT_EQ(c.set.intersects(c.other), c.intersects);
		EXPECT_EQ(c.set.isDisjoint(c.other), c.disjoint);
	}

	Narrow set{ high };
	// update() gives back those members of its argument that were already present: 0x80 updated
	// with 0x81 returns 0x80 and leaves 0x81. With none present it returns nullopt, as for high
	// further down.
	EXPECT_EQ(set.update(both), high) << "what was there before";
	EXPECT_EQ(set.update(low), low);
	EXPECT_FALSE(set.insert(both));
	EXPECT_EQ(set.remove(both), both);
	EXPECT_TRUE(set.isEmpty());
	EXPECT_EQ(set.remove(high), std::nullopt);
	EXPECT_EQ(set.update(high), std::nullopt);
	EXPECT_TRUE(set.insert(low));
	EXPECT_EQ(set, both);
	set &= low;
	EXPECT_EQ(set, low);
}
