# RZDevice sources and tests
target_sources(KXDeviceKit PRIVATE
  src/RZDevice/Action.cpp
  src/RZDevice/Area.cpp
  src/RZDevice/Attribute.cpp
  src/RZDevice/Model.cpp
  src/RZDevice/Optics.cpp
  src/RZDevice/Packet.cpp
  src/RZDevice/RZDevice.cpp
  src/RZDevice/Status.cpp)
