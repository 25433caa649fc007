# ostrad_component(<name> [SOURCES <files>...] [DEPS <targets>...])
# One static library per folder of src/, built from every .cpp in it (new files are picked up on
# the next build) unless SOURCES names them. Headers are included as "<folder>/<file>.hpp" from
# src/. DEPS are the libraries it may use: the layering is what these lists declare.
function(ostrad_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    set(_sources ${ARG_SOURCES})
  else()
    file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    list(FILTER _sources EXCLUDE REGEX "/main\\.cpp$")
  endif()
  add_library(ostrad_${name} STATIC ${_sources} "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  target_include_directories(ostrad_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src" "${OSTRAD_GENERATED_DIR}")
  target_link_libraries(ostrad_${name} PUBLIC ${ARG_DEPS})
endfunction()

# ostrad_tests(<name> [COST <n>] [DEPS <targets>...])
# One test program per folder of tests/, from every .cpp in it, with each GoogleTest case
# registered in CTest. CTest starts tests of a higher COST first (default 0), so that long ones
# do not run alone at the end.
function(ostrad_tests name)
  cmake_parse_arguments(ARG "" "COST" "DEPS" ${ARGN})
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB _sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT _sources)
    return()
  endif()
  add_executable(test_${name} ${_sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_definitions(test_${name} PRIVATE
    OSTRAD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OSTRAD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "DAEMON_SKIP_RELAY_CHECK=1;DAEMON_NO_SERVICE=1" COST ${ARG_COST})
endfunction()
