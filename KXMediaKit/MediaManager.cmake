# MediaManager: the listing, the file names, and the manager over DirectoryUtil and the converters.
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_sources(KXMediaKit PRIVATE
  src/MediaFileName.cpp
  src/MediaListing.cpp
  src/MediaManager.cpp)
# open(directory:) asks the desktop's default handler through GIO.
target_link_libraries(KXMediaKit PRIVATE PkgConfig::GIO)

if(KX_TESTS)
  kx_add_test(KXMediaKitMediaListingTests
    SOURCES tests/MediaListingTests.cpp src/MediaListing.cpp src/MediaFileName.cpp src/UniformType.cpp
    LIBS KXBase)
  target_include_directories(KXMediaKitMediaListingTests PRIVATE src)
  # Watches real directories and waits for their events.
  kx_add_test(KXMediaKitMediaManagerTests RUN_ALONE SOURCES tests/MediaManagerTests.cpp LIBS KXMediaKit)
endif()
