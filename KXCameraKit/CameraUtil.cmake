# CameraUtil and the capture outputs on the capture layer, and their tests.
target_sources(KXCameraKit PRIVATE
  src/ApplyFlip.cpp
  src/CameraUtil.cpp
  src/ComponentVersions.cpp
  src/CaptureDeviceExtensions.cpp
  src/CaptureError.cpp
  src/FrameDataOutput.cpp
  src/ImageOutput.cpp
  src/MovieFileOutput.cpp
  src/PhotoOutput.cpp)

if(KX_TESTS)
  kx_add_test(KXCameraKitValueTests
    SOURCES tests/FlipOptionsTests.cpp
    LIBS KXCameraKit)
  # Pictures compared and movies decoded with GStreamer in the tests themselves.
  add_library(kx_camera_picture_support STATIC tests/PictureSupport.cpp)
  target_link_libraries(kx_camera_picture_support PUBLIC KXCameraKit PRIVATE PkgConfig::GST)
  kx_add_test(KXCameraKitOutputTests
    SOURCES tests/OutputWrapperTests.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit kx_camera_picture_support)
  kx_add_test(KXCameraKitCameraUtilTests SERIAL
    SOURCES tests/CameraUtilTests.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit kx_camera_picture_support)
endif()
