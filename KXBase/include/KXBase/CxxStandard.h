#pragma once

// Every public header of the libraries includes this first. Their API is built on C++23's
// std::expected (KXBase::Result), so a consumer on an older standard would see other types
// than the libraries were built with: it stops here instead of failing to link.
#if __cplusplus <= 202002L
#error "The KX libraries require C++23: compile with -std=c++23 (CMake: the KX:: targets require cxx_std_23, pkg-config: --cflags gives the flag)"
#endif

#include <version>

#if !defined(__cpp_lib_expected) || __cpp_lib_expected < 202202L
#error "The KX libraries require C++23's std::expected (g++ 12 or later, or on libstdc++ 12 clang 16 or later with -U__cpp_concepts -D__cpp_concepts=202002L)"
#endif
