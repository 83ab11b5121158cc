# Camera controls (V4L2 ioctls, PipeWire node parameters, the virtual camera's exposure) and
# the profile store that keeps them with each camera.
target_sources(KXCameraKitPrivate PRIVATE
  src/capture/VirtualExposure.cpp
  src/controls/CameraControl.cpp
  src/controls/CameraControls.cpp
  src/controls/ControlNames.cpp
  src/controls/ControlProfileStore.cpp
  src/controls/PipeWireControlBackend.cpp
  src/controls/PipeWireControlInfo.cpp
  src/controls/V4L2ControlBackend.cpp
  src/controls/VirtualControlBackend.cpp)
target_link_libraries(KXCameraKitPrivate PUBLIC PkgConfig::PIPEWIRE)

if(KX_TESTS)
  kx_add_test(KXCameraKitControlsTests FULL_UNWIND
    SOURCES tests/CameraControlsTests.cpp
    LIBS KXCameraKit)
endif()
