# cmake -DMODE=install|package -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=...
#       [-DELEMENT_CHECK=...] -P RunConsumer.cmake
#
# install: `cmake --install` into a temporary prefix, which is then moved: the tools and an
# outside project run from there without LD_LIBRARY_PATH. package: the Debian packages that
# CPack makes, unpacked with dpkg-deb into a scratch root; they carry no run paths, and
# ELEMENT_CHECK checks the camera library's package against the GStreamer elements it uses.
# Either way the outside project is built against that tree with the CMake packages (declaring
# C++20, which the targets raise to C++23) and with pkg-config, and run; a build that forces
# C++20 must stop at the libraries' message, not fail to link.
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

# The ELF files of the tree and the run paths each of them carries.
function(check_run_paths root expectation)
  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/bin/* ${root}/*.so.*)
  if(NOT files)
    message(FATAL_ERROR "no programs or libraries under ${root}")
  endif()
  foreach(file IN LISTS files)
    if(IS_SYMLINK ${file})
      continue()
    endif()
    execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
    string(REGEX MATCH "R(UN)?PATH\\)[^\n]*" path "${dynamic}")
    if(expectation STREQUAL "none" AND path)
      message(FATAL_ERROR "${file} carries a run path: ${path}")
    elseif(expectation STREQUAL "origin" AND NOT path MATCHES "\\$ORIGIN")
      message(FATAL_ERROR "${file} has no $ORIGIN run path: '${path}'")
    endif()
  endforeach()
endfunction()

set(ENV{LD_LIBRARY_PATH} "")
if(MODE STREQUAL "package")
  run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)
  file(GLOB debs ${WORK_DIR}/packages/*.deb)
  list(LENGTH debs count)
  if(count LESS 14)
    message(FATAL_ERROR "CPack made ${count} packages: ${debs}")
  endif()
  foreach(deb IN LISTS debs)
    run(dpkg-deb -x ${deb} ${WORK_DIR}/root)
  endforeach()
  set(prefix ${WORK_DIR}/root/usr)
  check_run_paths(${prefix} none)
  # The media library's image codecs plugin is no library dpkg-shlibdeps is asked about by name:
  # the package must still depend on what the plugin links.
  file(GLOB media_deb ${WORK_DIR}/packages/libkxmediakit0_*.deb)
  execute_process(COMMAND dpkg-deb -f ${media_deb} Depends OUTPUT_VARIABLE media_depends)
  if(NOT media_depends MATCHES "libopenimageio" OR NOT media_depends MATCHES "libpng")
    message(FATAL_ERROR "the media library's package misses its image codecs' dependencies: ${media_depends}")
  endif()
  file(GLOB camera_deb ${WORK_DIR}/packages/libkxcamerakit0_*.deb)
  run(${ELEMENT_CHECK} ${PROJECT_SOURCE_DIR} ${camera_deb})
else()
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/installed)
  # Moved after the install: nothing may depend on where it was installed.
  set(prefix ${WORK_DIR}/moved)
  file(RENAME ${WORK_DIR}/installed ${prefix})
  check_run_paths(${prefix} origin)
endif()

file(GLOB_RECURSE device_pc ${prefix}/*/KXDeviceKit.pc)
get_filename_component(pc_dir "${device_pc}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)
# The packages' files have no run path of their own: they expect to sit in the system's.
if(MODE STREQUAL "package")
  set(ENV{LD_LIBRARY_PATH} ${libdir})
endif()

run(${prefix}/bin/kxscope --help)
run(${prefix}/bin/kxsim microscope --help)
# The Python package, where it was built: imported from the tree, it reaches the libraries.
if(EXISTS ${prefix}/lib/python3/dist-packages/kx)
  set(ENV{PYTHONPATH} ${prefix}/lib/python3/dist-packages)
  run(/usr/bin/python3 -c "import kx; assert kx.__file__.startswith('${prefix}/'), kx.__file__; print(kx.cameras(virtual=True))")
  unset(ENV{PYTHONPATH})
endif()

# CMake packages
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
file(GLOB_RECURSE gtk_pc ${prefix}/*/KXCameraKitGtk.pc)
if(gtk_pc)
  run(${WORK_DIR}/build/consumer-gtk)
endif()

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs KXDeviceKit KXCameraKit KXMediaKit KXSimulators
  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know the libraries")
endif()
if(NOT flags MATCHES "-std=c\\+\\+23")
  message(FATAL_ERROR "pkg-config gives no C++23 flag: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${SOURCE_DIR}/main.cpp ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc)
if(gtk_pc)
  execute_process(COMMAND pkg-config --cflags --libs KXCameraKitGtk
    OUTPUT_VARIABLE gtk_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know KXCameraKitGtk")
  endif()
  separate_arguments(gtk_flags UNIX_COMMAND "${gtk_flags}")
  run(${CXX} ${SOURCE_DIR}/gtk.cpp ${gtk_flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-gtk-pc)
  run(${WORK_DIR}/consumer-gtk-pc)
endif()

# An application that insists on C++20 after the flags
execute_process(COMMAND ${CXX} ${SOURCE_DIR}/main.cpp ${flags} -std=c++20 -o ${WORK_DIR}/consumer-cxx20
  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
if(status EQUAL 0 OR NOT err MATCHES "The KX libraries require C\\+\\+23" OR err MATCHES "undefined reference")
  message(FATAL_ERROR "a C++20 build did not stop at the standard check:\n${err}")
endif()
