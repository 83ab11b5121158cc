# RZDevice sources and tests
target_sources(KXDeviceKitPrivate PRIVATE
  src/RZDevice/RZDevice.cpp
  src/RZDevice/RZDeviceAction.cpp
  src/RZDevice/RZDeviceArea.cpp
  src/RZDevice/RZDeviceAttribute.cpp
  src/RZDevice/RZDeviceCapabilities.cpp
  src/RZDevice/RZDeviceOptics.cpp
  src/RZDevice/RZDevicePacket.cpp
  src/RZDevice/RZDeviceStatus.cpp
  src/RZDevice/RZDeviceValues.cpp)

if(KX_TESTS)
  kx_add_test(KXDeviceKitRZDeviceProtocolTests
    SOURCES tests/RZDeviceProtocolTests.cpp
    LIBS KXDeviceKit)
  kx_add_test(KXDeviceKitRZDeviceTests RUN_ALONE
    SOURCES tests/RZDeviceTests.cpp
    LIBS KXDeviceKit KXSimulators)
endif()
