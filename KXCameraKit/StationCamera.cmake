# The camera of a simulated station in another process (kxsim station), over its Unix socket.
target_sources(KXCameraKitPrivate PRIVATE
  src/capture/StationFeedProtocol.cpp
  src/capture/StationSource.cpp)

if(KX_TESTS)
  kx_add_test(KXCameraKitStationCameraTests
    SOURCES tests/StationCameraTests.cpp
    LIBS KXCameraKit KXSimulators)
  target_compile_definitions(KXCameraKitStationCameraTests PRIVATE KX_KXSIM="$<TARGET_FILE:kxsim>")
  add_dependencies(KXCameraKitStationCameraTests kxsim)
endif()
