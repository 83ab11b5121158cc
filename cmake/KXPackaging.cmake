# Debian packages through CPack: a runtime package (libkx<name>0) and a -dev package
# (libkx<name>-dev) per library, plus the command-line tool. Runtime dependencies on other
# distributions' libraries come from dpkg-shlibdeps; a -dev package depends on its runtime
# package, the -dev packages of the libraries it builds on, and the Debian packages that hold
# the pkg-config files its own .pc file names.

set(KX_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# kx_register_package(<target> LIBRARY_DEPS <our libraries> PKG_DEPS <pkg-config modules>
#                     [DEB_DEPENDS <Debian packages>] [DEB_RECOMMENDS <Debian packages>])
function(kx_register_package target)
  cmake_parse_arguments(ARG "" "" "LIBRARY_DEPS;PKG_DEPS;DEB_DEPENDS;DEB_RECOMMENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KX_PACKAGED_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY KX_PACKAGE_${target}_LIBRARY_DEPS ${ARG_LIBRARY_DEPS})
  set_property(GLOBAL PROPERTY KX_PACKAGE_${target}_PKG_DEPS ${ARG_PKG_DEPS})
  set_property(GLOBAL PROPERTY KX_PACKAGE_${target}_DEB_DEPENDS ${ARG_DEB_DEPENDS})
  set_property(GLOBAL PROPERTY KX_PACKAGE_${target}_DEB_RECOMMENDS ${ARG_DEB_RECOMMENDS})
  set_property(GLOBAL APPEND PROPERTY KX_PACKAGE_LIBRARY_DIRS ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

function(kx_debian_name target kind out)
  string(TOLOWER ${target} lower)
  if(kind STREQUAL "runtime")
    set(${out} lib${lower}${PROJECT_VERSION_MAJOR} PARENT_SCOPE)
  else()
    set(${out} lib${lower}-dev PARENT_SCOPE)
  endif()
endfunction()

# The Debian package that installed a pkg-config module's .pc file; empty when unknown.
function(kx_debian_package_of_module module out)
  set(${out} "" PARENT_SCOPE)
  execute_process(COMMAND pkg-config --variable=pcfiledir ${module}
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR dir STREQUAL "")
    return()
  endif()
  execute_process(COMMAND dpkg-query -S ${dir}/${module}.pc
    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    set(${out} ${owner} PARENT_SCOPE)
  endif()
endfunction()

# The package of one program (its install component), from kx_finish_packaging.
macro(kx_program_package component depends description)
  string(TOUPPER ${component} upper_component)
  list(APPEND components ${component})
  set(CPACK_DEBIAN_${upper_component}_PACKAGE_NAME ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper_component}_PACKAGE_SECTION utils PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper_component}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper_component}_DESCRIPTION "${description}" PARENT_SCOPE)
endmacro()

# Call once, after every library and the tool are defined.
function(kx_finish_packaging)
  get_property(libraries GLOBAL PROPERTY KX_PACKAGED_LIBRARIES)
  get_property(library_dirs GLOBAL PROPERTY KX_PACKAGE_LIBRARY_DIRS)
  set(version ${PROJECT_VERSION})
  set(components "")
  foreach(target IN LISTS libraries)
    kx_debian_name(${target} runtime runtime_name)
    kx_debian_name(${target} dev dev_name)
    string(TOUPPER ${target}_runtime runtime)
    string(TOUPPER ${target}_dev dev)
    list(APPEND components ${target}_runtime ${target}_dev)

    get_property(library_deps GLOBAL PROPERTY KX_PACKAGE_${target}_LIBRARY_DEPS)
    get_property(pkg_deps GLOBAL PROPERTY KX_PACKAGE_${target}_PKG_DEPS)
    get_property(runtime_depends GLOBAL PROPERTY KX_PACKAGE_${target}_DEB_DEPENDS)
    get_property(runtime_recommends GLOBAL PROPERTY KX_PACKAGE_${target}_DEB_RECOMMENDS)
    set(dev_depends "${runtime_name} (= ${version})")
    foreach(dep IN LISTS library_deps)
      kx_debian_name(${dep} runtime dep_runtime)
      kx_debian_name(${dep} dev dep_dev)
      list(APPEND runtime_depends "${dep_runtime} (= ${version})")
      list(APPEND dev_depends "${dep_dev} (= ${version})")
    endforeach()
    foreach(module IN LISTS pkg_deps)
      kx_debian_package_of_module(${module} owner)
      if(owner)
        list(APPEND dev_depends ${owner})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES dev_depends)
    list(JOIN runtime_depends ", " runtime_depends)
    list(JOIN runtime_recommends ", " runtime_recommends)
    list(JOIN dev_depends ", " dev_depends)

    set(CPACK_DEBIAN_${runtime}_PACKAGE_NAME ${runtime_name} PARENT_SCOPE)
    set(CPACK_DEBIAN_${runtime}_PACKAGE_SECTION libs PARENT_SCOPE)
    set(CPACK_DEBIAN_${runtime}_PACKAGE_DEPENDS "${runtime_depends}" PARENT_SCOPE)
    set(CPACK_DEBIAN_${runtime}_PACKAGE_RECOMMENDS "${runtime_recommends}" PARENT_SCOPE)
    set(CPACK_COMPONENT_${runtime}_DESCRIPTION "${target}: shared library of the microscope viewer" PARENT_SCOPE)
    set(CPACK_DEBIAN_${dev}_PACKAGE_NAME ${dev_name} PARENT_SCOPE)
    set(CPACK_DEBIAN_${dev}_PACKAGE_SECTION libdevel PARENT_SCOPE)
    set(CPACK_DEBIAN_${dev}_PACKAGE_DEPENDS "${dev_depends}" PARENT_SCOPE)
    set(CPACK_COMPONENT_${dev}_DESCRIPTION
      "${target}: headers, CMake package and pkg-config file of the microscope viewer's library" PARENT_SCOPE)
  endforeach()

  set(tool_depends "")
  foreach(target IN LISTS libraries)
    kx_debian_name(${target} runtime runtime_name)
    list(APPEND tool_depends "${runtime_name} (= ${version})")
  endforeach()
  list(JOIN tool_depends ", " tool_depends)
  kx_program_package(kxscope "${tool_depends}"
    "kxscope: the microscope devices, camera and media from the command line")
  kx_debian_name(KXSimulators runtime simulators_runtime)
  kx_program_package(kxsim "${simulators_runtime} (= ${version})"
    "kxsim: the microscope's and the stage controller's firmware simulated on a pseudo-terminal")
  if(TARGET _kx)
    kx_program_package(python3-kx "${tool_depends}, ${simulators_runtime} (= ${version}), python3 (>= 3.11), python3-numpy"
      "kx: the microscope devices, cameras and media from Python, frames as NumPy arrays")
  endif()

  set(CPACK_GENERATOR DEB PARENT_SCOPE)
  set(CPACK_COMPONENTS_ALL ${components} PARENT_SCOPE)
  set(CPACK_DEB_COMPONENT_INSTALL ON PARENT_SCOPE)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT PARENT_SCOPE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr PARENT_SCOPE)
  set(CPACK_PACKAGE_VERSION ${version} PARENT_SCOPE)
  set(CPACK_PACKAGE_CONTACT "KX developers <kx@localhost>" PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON PARENT_SCOPE)
  # Our own libraries are not in the dpkg database yet; their packages are named above.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${library_dirs} PARENT_SCOPE)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON PARENT_SCOPE)
  set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages PARENT_SCOPE)
  # The packages install into the system's directories, where the loader finds the libraries:
  # the run paths that make an install tree relocatable are taken out.
  set(CPACK_PRE_BUILD_SCRIPTS ${KX_PACKAGING_DIR}/RemoveRunPaths.cmake PARENT_SCOPE)
endfunction()
