# RZDevice sources and tests
target_sources(KXDeviceKitPrivate PRIVATE
  src/RZDevice/Action.cpp
  src/RZDevice/Area.cpp
  src/RZDevice/Attribute.cpp
  src/RZDevice/Model.cpp
  src/RZDevice/Optics.cpp
  src/RZDevice/Packet.cpp
  src/RZDevice/RZDevice.cpp
  src/RZDevice/Status.cpp)

if(KX_TESTS)
  kx_add_test(KXDeviceKitRZDeviceProtocolTests
    SOURCES tests/RZDeviceProtocolTests.cpp
    LIBS KXDeviceKit)
  kx_add_test(KXDeviceKitRZDeviceTests RUN_ALONE
    SOURCES tests/RZDeviceTests.cpp
    LIBS KXDeviceKit KXSimulators)
endif()
