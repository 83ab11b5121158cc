# Still images: the in-memory Image, BitmapFileType and ImageConverter. PNG and JPEG are read and
# written here with libpng and libjpeg (cheap to load); every use of the image library is in the
# image codecs plugin below, opened on the first picture of another type (or PNG or JPEG with
# what only the image library reads or writes), so that a program that touches no such picture
# never loads the image library and the hundreds of libraries behind it.
target_sources(KXMediaKit PRIVATE
  src/BitmapFileType.cpp
  src/Image.cpp
  src/ImageRows.cpp
  src/ImageScale.cpp
  src/ImageConverter.cpp
  src/ImageCodecsLoader.cpp
  src/ImageAttributes.cpp
  src/ExifBlock.cpp
  src/PngDecoding.cpp
  src/PngImageData.cpp
  src/JpegDecoding.cpp
  src/LightEncoding.cpp
  codecs/JpegEncoding.cpp
  codecs/PngEncoding.cpp
  src/ComponentVersions.cpp
  src/ScaleInFile.cpp
  src/PictureClaims.cpp)
target_link_libraries(KXMediaKit PRIVATE PkgConfig::JPEG PkgConfig::PNG PkgConfig::ZLIB PkgConfig::DEFLATE)

# The plugin: private, in a directory of its own beside the library, in the build tree as in an
# install, where the library looks for it relative to itself.
set(KX_IMAGE_CODECS_DIR kxmediakit-${PROJECT_VERSION_MAJOR})
add_library(KXMediaKitImageCodecs MODULE
  codecs/Plugin.cpp
  codecs/Decoding.cpp
  codecs/Encoding.cpp
  codecs/JpegEncoding.cpp
  codecs/OIIOSetup.cpp
  src/ImageRows.cpp)
target_include_directories(KXMediaKitImageCodecs PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_BINARY_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
# KXBase only for logging; it is loaded already when the library opens the plugin.
target_link_libraries(KXMediaKitImageCodecs PRIVATE KXBase PkgConfig::OIIO PkgConfig::JPEG)
target_compile_features(KXMediaKitImageCodecs PRIVATE cxx_std_23)
set_target_properties(KXMediaKitImageCodecs PROPERTIES
  OUTPUT_NAME imagecodecs
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${KX_IMAGE_CODECS_DIR}
  # No run path: what it links of ours is loaded already, the rest is the system's.
  INSTALL_RPATH "")
# Every symbol resolved when it is opened, so a missing one is dlopen's error, not a crash later.
# (A sanitizer's runtime is the program's, so its symbols stay open in sanitizer builds.)
target_link_options(KXMediaKitImageCodecs PRIVATE -Wl,-z,now)
if(NOT KX_SANITIZE AND NOT KX_FUZZ)
  target_link_options(KXMediaKitImageCodecs PRIVATE -Wl,--no-undefined)
endif()
install(TARGETS KXMediaKitImageCodecs
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${KX_IMAGE_CODECS_DIR} COMPONENT KXMediaKit_runtime)
# Whatever links the library gets the plugin built too.
add_dependencies(KXMediaKit KXMediaKitImageCodecs)
target_link_libraries(KXMediaKit PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(KXMediaKit PRIVATE
  KX_IMAGE_CODECS_PLUGIN="${KX_IMAGE_CODECS_DIR}/imagecodecs.so"
  KX_IMAGE_CODECS_OPENIMAGEIO_VERSION="${OIIO_VERSION}")

if(KX_TESTS)
  # The test reads metadata back with the image library itself.
  kx_add_test(KXMediaKitImageConverterTests SOURCES tests/ImageConverterTests.cpp LIBS KXMediaKit PkgConfig::OIIO)
  # The light PNG and JPEG codecs against the plugin's: private, so the test compiles its own copy.
  kx_add_test(KXMediaKitLightCodecsTests SOURCES tests/LightCodecsTests.cpp
    src/PngDecoding.cpp src/PngImageData.cpp src/JpegDecoding.cpp src/LightEncoding.cpp src/ExifBlock.cpp src/ImageAttributes.cpp
    src/ImageRows.cpp codecs/JpegEncoding.cpp codecs/PngEncoding.cpp
    LIBS KXMediaKit PkgConfig::OIIO PkgConfig::JPEG PkgConfig::PNG PkgConfig::ZLIB PkgConfig::DEFLATE ${CMAKE_DL_LIBS})
  target_include_directories(KXMediaKitLightCodecsTests PRIVATE src)
  target_compile_definitions(KXMediaKitLightCodecsTests PRIVATE
    KX_TEST_IMAGE_CODECS_PLUGIN="$<TARGET_FILE:KXMediaKitImageCodecs>"
    KX_TEST_FUZZ_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/corpus/image_decoding")
  # Hostile and damaged files, made by code (HostileImages.h), each decoded in a child process
  # under an address-space limit.
  kx_add_test(KXMediaKitHostileImageTests SOURCES tests/HostileImageTests.cpp LIBS KXMediaKit PkgConfig::ZLIB)
  # WebP, which the library does not write, comes from the fuzzing seeds.
  target_compile_definitions(KXMediaKitHostileImageTests PRIVATE KX_TEST_FUZZ_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/corpus/image_decoding")
  # Whether the image library is loaded is the test's subject: it links nothing that loads it.
  kx_add_test(KXMediaKitImageCodecsLoadingTests SOURCES tests/ImageCodecsLoadingTests.cpp LIBS KXMediaKit)
endif()
