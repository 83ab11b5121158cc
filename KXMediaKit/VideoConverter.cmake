# VideoConverter: copies movies of one type, re-wraps others over libavformat.
target_sources(KXMediaKit PRIVATE src/VideoConverter.cpp src/MovieRemuxer.cpp)

if(KX_TESTS)
  # The tests make their movies with the ffmpeg tool and read the results back with libavformat.
  kx_add_test(KXMediaKitVideoConverterTests SOURCES tests/VideoConverterTests.cpp
    LIBS KXMediaKit KXBase PkgConfig::LIBAV)
endif()
