# macOS: the libraries come from Homebrew (scripts/install-deps.sh). Several of its formulae are
# keg-only (not linked into Homebrew's prefix), so their own prefixes join the search path, and
# the root certificates embedded at build time default to Homebrew's ca-certificates bundle.
if(NOT APPLE)
  return()
endif()

find_program(OSTRAD_BREW brew)
if(NOT OSTRAD_BREW)
  message(STATUS "Homebrew not found: the libraries must be on CMAKE_PREFIX_PATH")
  return()
endif()

execute_process(COMMAND "${OSTRAD_BREW}" --prefix
                OUTPUT_VARIABLE _brew_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
list(APPEND CMAKE_PREFIX_PATH "${_brew_prefix}")
foreach(_formula openssl@3 curl boost)
  execute_process(COMMAND "${OSTRAD_BREW}" --prefix ${_formula}
                  OUTPUT_VARIABLE _formula_prefix OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_formula_prefix AND EXISTS "${_formula_prefix}")
    list(APPEND CMAKE_PREFIX_PATH "${_formula_prefix}")
    if(_formula STREQUAL "openssl@3" AND NOT OPENSSL_ROOT_DIR)
      set(OPENSSL_ROOT_DIR "${_formula_prefix}")
    endif()
  endif()
endforeach()
if(EXISTS "${_brew_prefix}/etc/ca-certificates/cert.pem")
  set(OSTRAD_DEFAULT_CA_BUNDLE "${_brew_prefix}/etc/ca-certificates/cert.pem")
endif()
