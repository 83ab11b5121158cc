# DeviceCenter sources and tests
target_sources(KXDeviceKit PRIVATE src/DeviceCenter.cpp)

if(NOT KX_FUZZ)
  kx_add_test(KXDeviceKitDeviceCenterTests SERIAL
    SOURCES tests/DeviceCenterTests.cpp
    LIBS KXDeviceKit KXSimulators)
endif()
