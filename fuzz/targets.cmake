# kx_add_fuzzer(<name> SOURCES <file>.cpp LIBS <libs>), one line per target
