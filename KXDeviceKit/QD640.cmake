# QD640 sources and tests
target_sources(KXDeviceKitPrivate PRIVATE
  src/QD640/QD640.cpp
  src/QD640/QD640Action.cpp
  src/QD640/QD640Attribute.cpp
  src/QD640/QD640FrameStore.cpp
  src/QD640/QD640Packet.cpp
  src/QD640/QD640Registers.cpp
  src/QD640/QD640Text.cpp)

if(KX_TESTS)
  # The protocol tests also check the private integer reader.
  kx_add_test(KXDeviceKitQD640ProtocolTests
    SOURCES tests/QD640ProtocolTests.cpp
    LIBS KXDeviceKitPrivate)
  kx_add_test(KXDeviceKitQD640DeviceTests RUN_ALONE
    SOURCES tests/QD640DeviceTests.cpp
    LIBS KXDeviceKit KXSimulators)
endif()
