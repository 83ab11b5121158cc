# The bookmark store (Bookmark, its data and file) and the directory watcher DirectoryUtil.
find_package(nlohmann_json 3.10 REQUIRED)

set(KX_BOOKMARK_PRIVATE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/src/bookmark/Base64.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/bookmark/BookmarkData.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/bookmark/DirectoryAccess.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/bookmark/StoreFile.cpp)

target_sources(KXMediaKit PRIVATE
  ${KX_BOOKMARK_PRIVATE_SOURCES}
  src/Bookmark.cpp
  src/Locations.cpp)
# Header-only, and kept out of the public headers: consumers never need it.
target_link_libraries(KXMediaKit PRIVATE $<BUILD_INTERFACE:nlohmann_json::nlohmann_json>)

if(KX_TESTS)
  # The private bookmark types are hidden in the library; the test compiles its own copy.
  kx_add_test(KXMediaKitBookmarkTests
    SOURCES tests/BookmarkDataTests.cpp tests/BookmarkTests.cpp ${KX_BOOKMARK_PRIVATE_SOURCES} src/FilePlacement.cpp
    LIBS KXMediaKit nlohmann_json::nlohmann_json)
  target_include_directories(KXMediaKitBookmarkTests PRIVATE src)
endif()

target_sources(KXMediaKit PRIVATE src/DirectoryUtil.cpp)
if(KX_TESTS)
  kx_add_test(KXMediaKitDirectoryUtilTests SOURCES tests/DirectoryUtilTests.cpp LIBS KXMediaKit)
endif()
