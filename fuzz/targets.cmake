# kx_add_fuzzer(<name> SOURCES <file>.cpp LIBS <libs>), one line per target
kx_add_fuzzer(packet_matcher SOURCES PacketMatcherFuzzer.cpp ${PROJECT_SOURCE_DIR}/KXSerial/src/PacketMatcher.cpp LIBS KXSerial)
