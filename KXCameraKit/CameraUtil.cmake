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
  # Pictures compared and movies decoded with GStreamer in the tests themselves.
  add_library(kx_camera_picture_support STATIC tests/PictureSupport.cpp)
  target_link_libraries(kx_camera_picture_support PUBLIC KXCameraKit PRIVATE PkgConfig::GST)
  kx_add_test(KXCameraKitOutputTests
    SOURCES tests/OutputWrapperTests.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit kx_camera_picture_support)
  kx_add_test(KXCameraKitCameraUtilTests RUN_ALONE
    SOURCES tests/CameraUtilTests.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit kx_camera_picture_support)

  # A private PipeWire daemon with camera nodes published by producer processes (the tests
  # and bench/camera), and the tests' environment that runs one for a whole test program.
  add_library(kx_pipewire_daemon STATIC tests/PipeWireDaemon.cpp)
  target_include_directories(kx_pipewire_daemon PUBLIC tests)
  add_library(kx_pipewire_support STATIC tests/PipeWireEnvironment.cpp)
  target_link_libraries(kx_pipewire_support PUBLIC kx_pipewire_daemon GTest::gtest)
  kx_add_test(KXCameraKitPipeWireTests RUN_ALONE
    SOURCES tests/PipeWireCameraTests.cpp tests/MovieProbe.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit kx_pipewire_support PkgConfig::GST)
  # A daemon with one camera node, for the Python tests.
  add_executable(kx-pipewire-camera tests/PipeWireCameraFixture.cpp)
  target_link_libraries(kx-pipewire-camera PRIVATE kx_pipewire_daemon)
  # A camera node with several modes: gst-launch's pipewiresink offers one fixed format only.
  add_executable(kx-modes-producer tests/ModesProducer.cpp)
  target_link_libraries(kx-modes-producer PRIVATE PkgConfig::PIPEWIRE)
  target_compile_definitions(KXCameraKitPipeWireTests PRIVATE KX_MODES_PRODUCER="$<TARGET_FILE:kx-modes-producer>")
  add_dependencies(KXCameraKitPipeWireTests kx-modes-producer)

  # V4L2 cameras mocked in a umockdev testbed.
  kx_add_test(KXCameraKitV4L2Tests RUN_ALONE UMOCKDEV GSTREAMER
    SOURCES tests/MockV4L2CameraTests.cpp tests/MockV4L2Camera.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit PkgConfig::UMOCKDEV)

  # One camera shown by the V4L2 provider (mocked) and by a private PipeWire daemon.
  kx_add_test(KXCameraKitV4L2PipeWireTests RUN_ALONE UMOCKDEV GSTREAMER
    SOURCES tests/MockV4L2PipeWireTests.cpp tests/MockV4L2Camera.cpp tests/SanitizerOptions.cpp
    LIBS KXCameraKit kx_pipewire_support PkgConfig::UMOCKDEV PkgConfig::GST)
endif()
