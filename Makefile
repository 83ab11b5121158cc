# The two commands of the quick start. Everything else goes through CMake presets.
.PHONY: demo check

JOBS ?= $(shell nproc)

demo:
	scripts/install-deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)
	build/default/tools/kxscope/kxscope demo

check:
	scripts/install-deps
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
