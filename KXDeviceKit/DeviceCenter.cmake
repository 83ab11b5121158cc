# DeviceCenter sources and tests
