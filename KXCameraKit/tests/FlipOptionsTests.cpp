/*
 * Checks that FlipOptions behaves as a set of two bits, mirrored as 1 and upsideDown as 2, with
 * normal as the empty set and the half turn as their union, 3.
 */
#include <KXCameraKit/FlipOptions.h>

#include <gtest/gtest.h>

using KXCameraKit::FlipOptions;

TEST(FlipOptions, NamedValuesAndTheHalfTurn)
{
	EXPECT_EQ(FlipOptions::normal.rawValue(), 0);
	EXPECT_TRUE(FlipOptions::normal.isEmpty());
	EXPECT_EQ(FlipOptions::mirrored.rawValue(), 1);
	EXPECT_EQ(FlipOptions::upsideDown.rawValue(), 2);
	const FlipOptions halfTurn{ FlipOptions::mirrored, FlipOptions::upsideDown };
	EXPECT_EQ(halfTurn.rawValue(), 3);
	EXPECT_EQ(halfTurn, FlipOptions(3));
	EXPECT_EQ(FlipOptions{}, FlipOptions::normal);
	EXPECT_NE(FlipOptions::mirrored, FlipOptions::upsideDown);
}

TEST(FlipOptions, SetAlgebra)
{
	const FlipOptions m = FlipOptions::mirrored, u = FlipOptions::upsideDown, both{ m, u };
	EXPECT_EQ(m | u, both);
	EXPECT_EQ(both & m, m);
	EXPECT_EQ(both ^ m, u);
	EXPECT_EQ(both.subtracting(u), m);
	EXPECT_TRUE(both.contains(m));
	EXPECT_FALSE(m.contains(both));
	// The empty set is part of each set, so contains(normal) says nothing about whether flips are
	// present.
	EXPECT_TRUE(both.contains(FlipOptions::normal));
	EXPECT_TRUE(m.isSubset(both));
	EXPECT_TRUE(both.isSuperset(u));
	EXPECT_TRUE(m.isDisjoint(u));
	EXPECT_FALSE(m.isDisjoint(both));

	FlipOptions set;
	EXPECT_TRUE(set.insert(m));
	EXPECT_FALSE(set.insert(m)) << "already there";
	EXPECT_EQ(set.update(both), m) << "update reports what was there before";
	EXPECT_EQ(set, both);
	EXPECT_EQ(set.remove(u), u);
	EXPECT_EQ(set.remove(u), std::nullopt);
	EXPECT_EQ(set, m);
	// The set holds mirrored here, so 1 ^ 3 leaves 2, upsideDown.
	set ^= both;
	EXPECT_EQ(set, u);
}
