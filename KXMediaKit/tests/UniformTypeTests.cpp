/*
 * Checks how UniformType turns file extensions and identifiers into types and how those types
 * conform to each other. The first test walks a table of extensions in mixed case; the second
 * compares concrete types with the wildcard types for images and movies.
 */
#include "files/UniformType.h"

#include <gtest/gtest.h>

using KXMediaKit::UniformType;

TEST(UniformType, ExtensionsMapToTheirTypeInAnyCase)
{
	struct Case {
		const char *extension;
		const char *identifier;
		const char *preferred;
	};
	const Case cases[] = {
		{ "tif", "image/tiff", "tiff" },
		{ "JPG", "image/jpeg", "jpeg" },
		{ "Png", "image/png", "png" },
		{ "j2k", "image/jp2", "jp2" },
		{ "bmp", "image/bmp", "bmp" },
		{ "gif", "image/gif", "gif" },
		{ "MOV", "video/quicktime", "mov" },
		{ "m4v", "video/x-m4v", "m4v" },
		{ "mkv", "video/x-matroska", "mkv" },
		{ "avi", "video/x-msvideo", "avi" },
		{ "webm", "video/webm", "webm" },
		{ "mp4", "video/mp4", "mp4" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.extension);
		auto type = UniformType::forExtension(c.extension);
		// Stops here on an empty lookup, since the next lines dereference it.
		ASSERT_TRUE(type);
		EXPECT_EQ(type->identifier(), c.identifier);
		EXPECT_EQ(type->preferredExtension(), c.preferred);
	}
	EXPECT_FALSE(UniformType::forExtension("txt"));
	EXPECT_FALSE(UniformType::forExtension(""));
}

TEST(UniformType, ConformanceFollowsTheMajorName)
{
	const auto png = *UniformType::forExtension("png");
	const auto mov = *UniformType::forExtension("mov");
	EXPECT_TRUE(png.conforms(UniformType::image()));
	EXPECT_FALSE(png.conforms(UniformType::movie()));
	EXPECT_TRUE(mov.conforms(UniformType::movie()));
	EXPECT_TRUE(mov.conforms(mov));
	EXPECT_FALSE(mov.conforms(*UniformType::forExtension("mp4")));
	// Conformance runs one way: png conforms to the image wildcard, but the wildcard does not
	// conform to png, and it has no extension of its own to prefer.
	EXPECT_FALSE(UniformType::image().conforms(png));
	EXPECT_FALSE(UniformType::image().preferredExtension());
	EXPECT_EQ(UniformType::forIdentifier("image/*"), UniformType::image());
	EXPECT_EQ(UniformType::forIdentifier("image/jp2"), UniformType::forExtension("jpx"));
}
