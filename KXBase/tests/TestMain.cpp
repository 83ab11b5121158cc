#include <gtest/gtest.h>

int main(int argc, char **argv)
{
	// Death tests fork; re-executing the binary keeps the child's threads and main context sane.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
