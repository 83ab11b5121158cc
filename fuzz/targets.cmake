# kx_add_fuzzer(<name> SOURCES <file>.cpp LIBS <libs>), one line per target
kx_add_fuzzer(packet_matcher SOURCES PacketMatcherFuzzer.cpp ${PROJECT_SOURCE_DIR}/KXSerial/src/PacketMatcher.cpp LIBS KXSerial)
kx_add_fuzzer(rz_answer_decoding SOURCES RZAnswerDecodingFuzzer.cpp LIBS KXDeviceKit)
kx_add_fuzzer(qd640_parse_answer SOURCES QD640ParseAnswerFuzzer.cpp LIBS KXDeviceKit)
kx_add_fuzzer(qd640_frame_handling SOURCES QD640FrameHandlingFuzzer.cpp ${PROJECT_SOURCE_DIR}/KXDeviceKit/src/QD640/QD640FrameStore.cpp LIBS KXDeviceKit)
target_include_directories(qd640_frame_handling PRIVATE ${PROJECT_SOURCE_DIR}/KXDeviceKit/src)
kx_add_fuzzer(kxscope_words SOURCES KxscopeWordsFuzzer.cpp ${PROJECT_SOURCE_DIR}/tools/kxscope/ActionWords.cpp ${PROJECT_SOURCE_DIR}/tools/kxscope/MicroscopeActions.cpp ${PROJECT_SOURCE_DIR}/tools/kxscope/StageActions.cpp ${PROJECT_SOURCE_DIR}/tools/kxscope/PortOption.cpp LIBS KXDeviceKit)
