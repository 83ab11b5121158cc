# QD640 sources and tests
target_sources(KXDeviceKit PRIVATE
  src/QD640/QD640.cpp
  src/QD640/QD640Action.cpp
  src/QD640/QD640Attribute.cpp
  src/QD640/QD640FrameStore.cpp
  src/QD640/QD640Packet.cpp
  src/QD640/QD640Registers.cpp
  src/QD640/QD640Text.cpp)
