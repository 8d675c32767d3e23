# Project-wide warning and sanitizer flags, applied to every target through voxa_options.
add_library(voxa_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(voxa_options INTERFACE -Wall -Wextra)
  if(VOXA_WERROR)
    target_compile_options(voxa_options INTERFACE -Werror)
    # GCC 12's flow-based bounds warnings misfire inside inlined std::vector code at -O2; they stay
    # warnings there, and the ASan build checks the real bounds.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(voxa_options INTERFACE -Wno-error=array-bounds -Wno-error=stringop-overflow)
      # With sanitizer instrumentation its uninitialised-use analysis misfires in <regex> and
      # <functional>; the sanitizers themselves check the real thing.
      if(VOXA_SANITIZE)
        target_compile_options(voxa_options INTERFACE -Wno-error=maybe-uninitialized)
      endif()
    endif()
  endif()
  if(VOXA_SANITIZE)
    target_compile_options(voxa_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                  -fno-sanitize-recover=undefined)
    target_link_options(voxa_options INTERFACE -fsanitize=address,undefined)
  endif()
elseif(MSVC)
  target_compile_options(voxa_options INTERFACE /W4 $<$<BOOL:${VOXA_WERROR}>:/WX>)
endif()
