# Run by CPack before it packs: removes the $ORIGIN run paths from the staged programs and
# libraries, which the Debian packages do not need in the system's directories.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(IS_SYMLINK "${file}" OR NOT file MATCHES "/bin/[^/]+$|\\.so\\.[0-9.]+$")
    continue()
  endif()
  file(RPATH_REMOVE FILE "${file}")
endforeach()
