# The two commands of the quick start. Everything else goes through CMake presets.
.PHONY: demo check package docs format format-check

JOBS ?= $(shell nproc)

# The libraries, the tool and kxsim alone, every optional part off (the demo preset), in their
# own build tree.
demo:
	scripts/install-deps
	cmake --preset demo >/dev/null
	cmake --build --preset demo -j $(JOBS)
	build/demo/tools/kxscope/kxscope demo

check:
	scripts/install-deps --check
	cmake --preset default >/dev/null
	cmake --preset asan >/dev/null
	cmake --preset tsan >/dev/null
	cmake --preset fuzz >/dev/null
	cmake --build --preset default -j $(JOBS)
	cmake --build --preset asan -j $(JOBS)
	cmake --build --preset tsan -j $(JOBS)
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset default
	ctest --preset asan
	ctest --preset tsan
	ctest --preset fuzz

# Debian packages of every library (runtime and -dev) and of the tool, in build/default/packages.
package:
	scripts/install-deps --check
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	cd build/default && cpack -G DEB

# The API reference of the public headers, in build/docs/html; a Doxygen warning fails it.
docs:
	scripts/install-deps --check
	scripts/api-reference

# The C++ sources formatted with .clang-format, in place; format-check only lists what it would change.
format:
	scripts/format
format-check:
	scripts/format --check
