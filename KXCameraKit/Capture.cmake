# The GStreamer capture layer: devices, session, pipeline branches, recording.
target_sources(KXCameraKit PRIVATE
  src/capture/Branch.cpp
  src/capture/CallbackQueue.cpp
  src/capture/CaptureConnection.cpp
  src/capture/CaptureDevice.cpp
  src/capture/CaptureDeviceFormat.cpp
  src/capture/CaptureInput.cpp
  src/capture/CaptureMovieFileOutput.cpp
  src/capture/CaptureOutput.cpp
  src/capture/CapturePhotoOutput.cpp
  src/capture/CapturePreviewLayer.cpp
  src/capture/CaptureServiceError.cpp
  src/capture/CaptureSession.cpp
  src/capture/CaptureStillImageOutput.cpp
  src/capture/CaptureVideoDataOutput.cpp
  src/capture/DeviceMonitor.cpp
  src/capture/PixelBuffer.cpp
  src/capture/Recorder.cpp
  src/capture/VideoNodeProbe.cpp)

if(NOT KX_FUZZ)
  kx_add_test(KXCameraKitCaptureTests SERIAL
    SOURCES tests/CaptureOutputTests.cpp
    LIBS KXCameraKit)
  target_link_libraries(KXCameraKitCaptureTests PRIVATE PkgConfig::GST)
endif()
