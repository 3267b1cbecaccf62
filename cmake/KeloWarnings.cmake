# Project warnings, private to each target, errors behind KELO_WERROR.
function(kelo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(KELO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
