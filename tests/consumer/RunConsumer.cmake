# cmake -DMODE=install|package -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -P RunConsumer.cmake
#
# install: `cmake --install` into a temporary prefix. package: the Debian packages that CPack
# makes, unpacked with dpkg-deb into a scratch root. Either way an outside project is then built
# against that tree with the CMake packages and with pkg-config, and run.
file(REMOVE_RECURSE ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

if(MODE STREQUAL "package")
  run(cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/packages)
  file(GLOB debs ${WORK_DIR}/packages/*.deb)
  list(LENGTH debs count)
  if(count LESS 11)
    message(FATAL_ERROR "CPack made ${count} packages: ${debs}")
  endif()
  foreach(deb IN LISTS debs)
    run(dpkg-deb -x ${deb} ${WORK_DIR}/root)
  endforeach()
  set(prefix ${WORK_DIR}/root/usr)
else()
  set(prefix ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
endif()

# CMake packages
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
file(GLOB_RECURSE device_pc ${prefix}/*/KXDeviceKit.pc)
get_filename_component(pc_dir "${device_pc}" DIRECTORY)
get_filename_component(libdir "${pc_dir}" DIRECTORY)
# The packages' libraries have no run path of their own: they expect to sit in the system's.
set(ENV{LD_LIBRARY_PATH} ${libdir})
run(${WORK_DIR}/build/consumer)

# pkg-config
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND pkg-config --cflags --libs KXDeviceKit KXCameraKit KXMediaKit OUTPUT_VARIABLE flags
  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know the libraries")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++23 ${SOURCE_DIR}/main.cpp ${flags} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc)
