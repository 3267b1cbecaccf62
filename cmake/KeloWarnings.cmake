# Project warnings, private to each target, errors behind KELO_WERROR.
function(kelo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(KELO_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis under the sanitizers reports uninitialised reads that are not
    # there (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=105562).
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # libstdc++ 12's stable_sort calls its own deprecated get_temporary_buffer, and clang
    # blames the instantiating line in our code.
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
  if(KELO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
