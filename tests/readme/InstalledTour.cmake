# cmake -DBUILD_DIR=... -DREADME=... -DWORK_DIR=... -DRUN_TOUR=... -P InstalledTour.cmake: builds
# the README's tour as a newcomer would, with the README's own pkg-config line against an install
# in a temporary prefix, and runs it with the installed kxsim, without LD_LIBRARY_PATH.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -DREADME=${README} -DOUT=${WORK_DIR}/tour.cpp -P ${CMAKE_CURRENT_LIST_DIR}/ExtractTour.cmake)

file(STRINGS ${README} build_line REGEX "^    c\\+\\+ tour\\.cpp ")
list(LENGTH build_line count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${README} has ${count} lines that build tour.cpp, not one: ${build_line}")
endif()
string(STRIP "${build_line}" build_line)
file(GLOB_RECURSE pc_files ${prefix}/*/KXDeviceKit.pc)
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
set(ENV{LD_LIBRARY_PATH} "")
message(STATUS "PKG_CONFIG_PATH=${pc_dir} ${build_line}")
run(sh -c "${build_line}")

run(${RUN_TOUR} ${prefix}/bin/kxsim ${WORK_DIR}/tour ${WORK_DIR}/run)
