# The GStreamer capture layer: devices, session, pipeline branches, recording.
target_sources(KXCameraKitPrivate PRIVATE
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
  src/capture/DeviceFormats.cpp
  src/capture/DeviceMonitor.cpp
  src/capture/PixelBuffer.cpp
  src/capture/StreamWatch.cpp
  src/capture/Recorder.cpp
  src/capture/VideoNodeProbe.cpp)

if(KX_TESTS)
  # The preview layer's scaler loads one more plugin: GLib's quark table grows.
  kx_add_test(KXCameraKitCaptureTests FULL_UNWIND
    SOURCES tests/CaptureOutputTests.cpp tests/CaptureDeviceTests.cpp
    LIBS KXCameraKit)
  target_link_libraries(KXCameraKitCaptureTests PRIVATE PkgConfig::GST)
  kx_add_test(KXCameraKitMissingPluginsTests SOURCES tests/MissingPluginsTests.cpp LIBS KXCameraKit)
endif()

if(KX_TESTS)
  # Records until it is killed: the crash-survival test's child process.
  add_executable(KXCameraKitRecordChild tests/RecordChild.cpp)
  target_link_libraries(KXCameraKitRecordChild PRIVATE KXCameraKit)
  kx_add_test(KXCameraKitRecordingTests RUN_ALONE FULL_UNWIND
    SOURCES tests/CaptureRecordingTests.cpp
    LIBS KXCameraKit PkgConfig::GST)
  target_compile_definitions(KXCameraKitRecordingTests PRIVATE KX_RECORD_CHILD="$<TARGET_FILE:KXCameraKitRecordChild>")
  add_dependencies(KXCameraKitRecordingTests KXCameraKitRecordChild)
endif()

if(KX_TESTS)
  pkg_check_modules(X11 IMPORTED_TARGET x11)
  if(X11_FOUND)
    kx_add_test(KXCameraKitPreviewWindowTests FULL_UNWIND
      SOURCES tests/CapturePreviewWindowTests.cpp
      LIBS KXCameraKit PkgConfig::X11)
  endif()
endif()
