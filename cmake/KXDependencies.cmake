# kx_require(<found> <what> <debian packages> <switch>): stops the configure of an optional part
# whose dependency is missing, naming the Debian packages that bring it and the switch that
# leaves the part out.
function(kx_require found what packages switch)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: install ${packages} (Debian), or configure with -D${switch}=OFF")
  endif()
endfunction()
