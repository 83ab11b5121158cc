# kx_add_library(<target> EXPORT_NAME <name> [PRIVATE_LIBRARY] SOURCES ... [PUBLIC_DEPS ...]
#                [PRIVATE_DEPS ...] [PKG_REQUIRES ...] [PKG_REQUIRES_PRIVATE ...] [DEB_DEPENDS ...]
#                [DEB_RECOMMENDS ...])
#
# One shared library of the project: public headers under include/<target>/, a generated
# export macro and version header, SONAME, install rules, an exported CMake package with
# the namespaced target KX::<name>, and a pkg-config file. DEB_DEPENDS and DEB_RECOMMENDS are
# Debian packages that the runtime package needs and recommends beyond its linked libraries.
#
# PRIVATE_LIBRARY: the sources are compiled once, into the static library <target>Private, which
# the shared library links whole; the module's other files add their sources, definitions and
# private dependencies to <target>Private. The library's tests and fuzzers that reach private
# code link <target>Private after <target>: they take the exported symbols from the shared
# library and only the objects of what it hides from the archive, as a copy of their own. The
# archive carries the private headers (src/) and the private dependencies; it is installed
# nowhere, and nothing links it into a consumer. Symbols keep their visibility: the shared
# library exports what the export macro marks, nothing more.
set(KX_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})
include(CMakePackageConfigHelpers)
include(GenerateExportHeader)
include(KXPackaging)

function(kx_add_library target)
  cmake_parse_arguments(ARG "PRIVATE_LIBRARY" "EXPORT_NAME" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;PKG_REQUIRES;PKG_REQUIRES_PRIVATE;CMAKE_DEPENDENCIES;DEB_DEPENDS;DEB_RECOMMENDS" ${ARGN})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/include)
  string(TOUPPER ${target} upper)
  if(ARG_PRIVATE_LIBRARY)
    set(private ${target}Private)
    add_library(${private} STATIC ${ARG_SOURCES})
    target_include_directories(${private} PUBLIC
      ${CMAKE_CURRENT_SOURCE_DIR}/include ${generated} ${CMAKE_CURRENT_SOURCE_DIR}/src)
    # Private headers may name the private dependencies' types: whoever includes them needs them.
    target_link_libraries(${private} PUBLIC ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS})
    # Compiled as the shared library's own code: the export macro exports.
    target_compile_definitions(${private} PRIVATE ${target}_EXPORTS)
    target_compile_features(${private} PUBLIC cxx_std_23)
    # A shared library needs a source of its own; everything else comes from the archive.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}Library.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// ${target}: its code is in ${private}, linked whole.\n")
    add_library(${target} SHARED ${stub})
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${private}>")
    # A target that asks for the private code (kx_link_libraries) gets the archive after the
    # shared library on its link line, so that the archive only fills in what the library hides.
    set_target_properties(${private} PROPERTIES KX_SHARED_LIBRARY ${target})
    target_link_libraries(${target} INTERFACE
      "$<BUILD_INTERFACE:$<$<IN_LIST:${target},$<TARGET_PROPERTY:KX_PRIVATE_CODE>>:${private}>>")
  else()
    add_library(${target} SHARED ${ARG_SOURCES})
  endif()
  add_library(KX::${ARG_EXPORT_NAME} ALIAS ${target})

  # Every public header includes Export.h or Version.h, and so the standard check.
  set(KX_EXPORT_HEADER_CHECK "#include <KXBase/CxxStandard.h>")
  generate_export_header(${target}
    BASE_NAME ${upper}
    EXPORT_FILE_NAME ${generated}/${target}/Export.h
    CUSTOM_CONTENT_FROM_VARIABLE KX_EXPORT_HEADER_CHECK)
  set(KX_LIBRARY ${target})
  set(KX_LIBRARY_UPPER ${upper})
  configure_file(${KX_CMAKE_DIR}/Version.h.in ${generated}/${target}/Version.h @ONLY)

  target_include_directories(${target}
    PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<BUILD_INTERFACE:${generated}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The API is C++23's (KXBase/CxxStandard.h): consumers of the exported targets compile as it.
  target_compile_features(${target} PUBLIC cxx_std_23)
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_EXPORT_NAME}
    # Beside each other in an install tree, wherever it was moved.
    INSTALL_RPATH "$ORIGIN"
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})

  # Two install components a library, which become its runtime and -dev Debian packages.
  set(runtime ${target}_runtime)
  set(dev ${target}_dev)
  install(TARGETS ${target} EXPORT ${target}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${runtime} NAMELINK_COMPONENT ${dev}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${dev}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${runtime}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${generated}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${dev})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT ${dev})
  endif()
  kx_register_package(${target} LIBRARY_DEPS ${ARG_CMAKE_DEPENDENCIES} PKG_DEPS ${ARG_PKG_REQUIRES_PRIVATE}
    DEB_DEPENDS ${ARG_DEB_DEPENDS} DEB_RECOMMENDS ${ARG_DEB_RECOMMENDS})

  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  install(EXPORT ${target}Targets NAMESPACE KX:: DESTINATION ${config_dir} COMPONENT ${dev})
  set(KX_CMAKE_DEPENDENCIES "")
  foreach(dep IN LISTS ARG_CMAKE_DEPENDENCIES)
    string(APPEND KX_CMAKE_DEPENDENCIES "find_dependency(${dep} ${PROJECT_VERSION} EXACT)\n")
  endforeach()
  configure_package_config_file(${KX_CMAKE_DIR}/Config.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake DESTINATION ${config_dir} COMPONENT ${dev})

  # Relative prefix, so the installed tree can be moved (the consumer test installs to a temporary one).
  string(REGEX REPLACE "[^/]+" ".." KX_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  list(JOIN ARG_PKG_REQUIRES " " KX_PKG_REQUIRES)
  list(JOIN ARG_PKG_REQUIRES_PRIVATE " " KX_PKG_REQUIRES_PRIVATE)
  configure_file(${KX_CMAKE_DIR}/library.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${target}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT ${dev})
endfunction()

# kx_link_libraries(<target> <lib>...): target_link_libraries(<target> PRIVATE <lib>...), where a
# private library (<Lib>Private, see PRIVATE_LIBRARY) stands for <Lib> followed by its archive.
# A private library listed before its shared library's consumers would otherwise lead the link
# line, and the archive would give the program a second copy of the exported code.
function(kx_link_libraries target)
  set(libs "")
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      get_target_property(shared ${lib} KX_SHARED_LIBRARY)
      if(shared)
        set_property(TARGET ${target} APPEND PROPERTY KX_PRIVATE_CODE ${shared})
        set(lib ${shared})
      endif()
    endif()
    list(APPEND libs ${lib})
  endforeach()
  target_link_libraries(${target} PRIVATE ${libs})
endfunction()

# kx_add_test(<name> SOURCES ... LIBS ... [RUN_ALONE] [UMOCKDEV] [GSTREAMER] [FULL_UNWIND]): one
# GoogleTest executable, with GoogleTest, GoogleMock and test support (tests/support: the tests'
# main, the udev testbed, the PipeWire daemon, ...). LIBS go through kx_link_libraries.
# RUN_ALONE tests are timing-bound (they check intervals, retry, heartbeat or latency windows on
# the wall clock) and run alone, so a loaded machine cannot make them flake; the others only wait
# on conditions with generous time-outs and run beside each other.
# UMOCKDEV tests run under umockdev's preload, which mocks sysfs, /dev and udev's events (the
# testbed: tests/support/UdevTestbed.h).
# GSTREAMER: the test loads GStreamer under that preload. GStreamer's plugin scanner inherits the
# preload, and a plugin whose tracing thread opens a socket while the loader is busy deadlocks in
# umockdev's socket(): these tests never rescan and find the registry brought up to date
# beforehand, without the preload (the gstreamer.registry fixture).
# FULL_UNWIND: under AddressSanitizer, every allocation is unwound in full
# (cmake/AsanFullUnwind.cpp), for tests that load enough plugins to grow GLib's quark table.
function(kx_add_test name)
  cmake_parse_arguments(ARG "RUN_ALONE;UMOCKDEV;GSTREAMER;FULL_UNWIND" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kx_add_test(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  kx_link_libraries(${name} ${ARG_LIBS})
  target_link_libraries(${name} PRIVATE kx_test_support)
  if(ARG_FULL_UNWIND AND TARGET kx_asan_full_unwind)
    target_link_libraries(${name} PRIVATE kx_asan_full_unwind)
  endif()
  if(ARG_UMOCKDEV)
    # The test command's prefix; gtest_discover_tests reads it as the test executor.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${KX_UMOCKDEV_WRAPPER}")
  endif()
  set(props TIMEOUT 600)
  if(ARG_UMOCKDEV AND ARG_GSTREAMER)
    list(APPEND props FIXTURES_REQUIRED gstreamer_registry ENVIRONMENT GST_REGISTRY_UPDATE=no)
  endif()
  if(ARG_RUN_ALONE)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# How the umockdev tests are started. A sanitizer's runtime must come first in the list of loaded
# libraries, so the sanitizer builds preload it ahead of umockdev's library instead of using
# umockdev-wrapper (which puts its own first).
if(KX_SANITIZE MATCHES "address")
  set(kx_sanitizer_runtime libasan.so)
elseif(KX_SANITIZE MATCHES "thread")
  set(kx_sanitizer_runtime libtsan.so)
endif()
if(kx_sanitizer_runtime)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${kx_sanitizer_runtime}
    OUTPUT_VARIABLE kx_sanitizer_runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KX_UMOCKDEV_WRAPPER env LD_PRELOAD=${kx_sanitizer_runtime_path}:libumockdev-preload.so.0)
else()
  set(KX_UMOCKDEV_WRAPPER umockdev-wrapper)
endif()
