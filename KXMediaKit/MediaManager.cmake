# MediaManager: the listing, the file names, and the manager over DirectoryUtil and the converters.
target_sources(KXMediaKit PRIVATE
  src/MediaFileName.cpp
  src/MediaListing.cpp)

if(NOT KX_FUZZ)
  kx_add_test(KXMediaKitMediaListingTests
    SOURCES tests/MediaListingTests.cpp src/MediaListing.cpp src/MediaFileName.cpp src/UniformType.cpp
    LIBS KXBase)
  target_include_directories(KXMediaKitMediaListingTests PRIVATE src)
endif()
