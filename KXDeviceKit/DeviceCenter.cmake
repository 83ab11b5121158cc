# DeviceCenter sources and tests
target_sources(KXDeviceKitPrivate PRIVATE src/DeviceCenter.cpp)

if(KX_TESTS)
  kx_add_test(KXDeviceKitDeviceCenterTests RUN_ALONE
    SOURCES tests/DeviceCenterTests.cpp
    LIBS KXDeviceKit KXSimulators)
endif()

if(KX_TESTS)
  # Adapters plugged in and pulled out on a mocked sysfs and udev, with simulators on their end.
  kx_add_test(KXDeviceKitDeviceCenterUdevTests RUN_ALONE UMOCKDEV
    SOURCES tests/DeviceCenterUdevTests.cpp
    LIBS KXDeviceKit KXSimulators)
endif()
