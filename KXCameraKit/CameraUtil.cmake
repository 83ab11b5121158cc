# CameraUtil and the capture outputs on the capture layer, and their tests.
target_sources(KXCameraKitPrivate PRIVATE
  src/ApplyFlip.cpp
  src/CameraUtil.cpp
  src/ComponentVersions.cpp
  src/CaptureDeviceExtensions.cpp
  src/CaptureError.cpp
  src/FrameDataOutput.cpp
  src/ImageOutput.cpp
  src/MovieFileOutput.cpp
  src/PhotoOutput.cpp
  src/RecordingClaim.cpp)

if(KX_TESTS)
  kx_add_test(KXCameraKitValueTests
    SOURCES tests/FlipOptionsTests.cpp
    LIBS KXCameraKit)
  # Pictures compared and movies decoded with GStreamer in the tests themselves (PictureSupport).
  kx_add_test(KXCameraKitOutputTests FULL_UNWIND
    SOURCES tests/OutputWrapperTests.cpp
    LIBS KXCameraKit)
  kx_add_test(KXCameraKitCameraUtilTests RUN_ALONE FULL_UNWIND
    SOURCES tests/CameraUtilTests.cpp
    LIBS KXCameraKit)

  # Cameras of a private PipeWire daemon (PipeWireEnvironment), one of them with several modes.
  kx_add_test(KXCameraKitPipeWireTests RUN_ALONE FULL_UNWIND
    SOURCES tests/PipeWireCameraTests.cpp
    LIBS KXCameraKit PkgConfig::GST)
  target_compile_definitions(KXCameraKitPipeWireTests PRIVATE KX_MODES_PRODUCER="$<TARGET_FILE:kx-modes-producer>")
  add_dependencies(KXCameraKitPipeWireTests kx-modes-producer)

  # V4L2 cameras mocked in a umockdev testbed (MockV4L2Camera).
  kx_add_test(KXCameraKitV4L2Tests RUN_ALONE UMOCKDEV GSTREAMER FULL_UNWIND
    SOURCES tests/MockV4L2CameraTests.cpp
    LIBS KXCameraKit)

  # One camera shown by the V4L2 provider (mocked) and by a private PipeWire daemon.
  kx_add_test(KXCameraKitV4L2PipeWireTests RUN_ALONE UMOCKDEV GSTREAMER FULL_UNWIND
    SOURCES tests/MockV4L2PipeWireTests.cpp
    LIBS KXCameraKit PkgConfig::GST)
endif()
