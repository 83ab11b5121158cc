# CameraUtil and the capture outputs: target_sources(KXCameraKit PRIVATE ...) and their tests.
if(NOT KX_FUZZ)
  kx_add_test(KXCameraKitValueTests
    SOURCES tests/FlipOptionsTests.cpp
    LIBS KXCameraKit)
endif()
