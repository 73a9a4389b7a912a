# Helpers shared by every module so that a module's CMakeLists stays a few lines.

set(MURVEL_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 reports a false -Wrestrict on some std::string concatenations (GCC bug 105329).
# The warnings that come out of the optimiser's flow analysis depend on the inlining of the
# day (-O2 and -O3 differ, and the Debug builds that CI compiles see none of them) and are
# often false for std::string and std::optional: they stay warnings, never a broken build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND MURVEL_WARNINGS -Wno-restrict
    -Wno-error=maybe-uninitialized -Wno-error=array-bounds -Wno-error=stringop-overflow
    -Wno-error=stringop-overread -Wno-error=stringop-truncation -Wno-error=free-nonheap-object
    -Wno-error=dangling-pointer -Wno-error=use-after-free)
endif()

# murvel_module(NAME [DEPS targets...] [SOURCES files...])
# Builds Sources/NAME as a static library. Without SOURCES every .cpp below the
# module folder is compiled. Headers are included as "NAME/Header.hpp".
function(murvel_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/Sources)
  target_compile_options(${name} PRIVATE ${MURVEL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# murvel_tests(NAME [DEPS targets...] [LABELS labels...])
# Builds every .cpp of Tests/NAMETests into one GoogleTest executable NAMETests
# and registers each test case with ctest.
function(murvel_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target ${name}Tests)
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${MURVEL_WARNINGS})
  # Shared test helpers: "TestSupport/…".
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/Tests)
  target_compile_definitions(${target} PRIVATE
    MURVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MURVEL_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures")
  target_link_libraries(${target} PRIVATE ${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${ARG_LABELS}")
endfunction()

# murvel_benchmark(NAME SOURCES... [DEPS targets...])
function(murvel_benchmark name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MURVEL_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    MURVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    MURVEL_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/Tests/Fixtures")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
