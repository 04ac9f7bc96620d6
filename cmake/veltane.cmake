# Shared build rules: warning flags, sanitizers and the library/test layout every folder uses.

set(VELTANE_WARNINGS -Wall -Wextra -Wpedantic -Werror)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # libstdc++'s std::stable_sort uses get_temporary_buffer, which clang flags as deprecated in C++23.
  list(APPEND VELTANE_WARNINGS -Wno-deprecated-declarations)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports impossible overlaps inside std::string concatenation at -O3 (a known false
  # positive of its -Wrestrict, fixed in GCC 13).
  list(APPEND VELTANE_WARNINGS -Wno-restrict)
endif()
if(VELTANE_CONVERSION_WARNINGS)
  list(APPEND VELTANE_WARNINGS -Wconversion -Wsign-conversion)
endif()

if(VELTANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VELTANE_PLATFORM win32)
  set(VELTANE_OTHER_PLATFORM posix)
else()
  set(VELTANE_PLATFORM posix)
  set(VELTANE_OTHER_PLATFORM win32)
endif()
# The native path flavour of support/os/path.hpp.
if(VELTANE_PLATFORM STREQUAL "win32")
  add_compile_definitions(VELTANE_WINDOWS_PATHS=1)
else()
  add_compile_definitions(VELTANE_WINDOWS_PATHS=0)
endif()

# veltane_library(NAME [DEPS ...])
# Builds every .cpp of the calling folder (recursively) into a static library, except unit tests
# (*_test.cpp), fuzz targets (*_fuzz.cpp) and the other platform's files (*_posix.cpp,
# *_win32.cpp, and their *_posix_test.cpp / *_win32_test.cpp). Unit tests of the folder
# become one test binary NAME_tests linked with GoogleTest.
function(veltane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_${VELTANE_OTHER_PLATFORM}_test\\.cpp$")
      # Tests of one platform's own behaviour (foo_posix_test.cpp) only build there.
    elseif(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_fuzz\\.cpp$" OR f MATCHES "_${VELTANE_OTHER_PLATFORM}\\.cpp$" OR f MATCHES "/main\\.cpp$")
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${VELTANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(tests)
    add_executable(${name}_tests ${tests})
    target_compile_options(${name}_tests PRIVATE ${VELTANE_WARNINGS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} veltane_test_support GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_tests PRIVATE
      VELTANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELTANE_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name})
  endif()
endfunction()

include(GoogleTest)

# veltane_fuzz_target(NAME SOURCES ... [DEPS ...] [SEEDS dir...])
# A libFuzzer program, built only with -DVELTANE_FUZZ=ON and clang. The code under test is
# compiled into it from source (not linked from the libraries) so that it carries the coverage
# instrumentation that guides the fuzzer. Every target joins `veltane_fuzz_targets` and the list
# that scripts/fuzz runs (fuzz-targets.txt in the build directory), with the directories whose
# files seed its corpus (relative to the source tree).
function(veltane_fuzz_target name)
  if(NOT VELTANE_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "VELTANE_FUZZ needs clang: ${name} is not built")
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SEEDS" ${ARGN})
  set(fuzz_flags -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELTANE_WARNINGS} ${fuzz_flags})
  target_link_options(${name} PRIVATE ${fuzz_flags})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT TARGET veltane_fuzz_targets)
    add_custom_target(veltane_fuzz_targets)
  endif()
  add_dependencies(veltane_fuzz_targets ${name})
  string(JOIN " " seeds ${ARG_SEEDS})
  set_property(GLOBAL APPEND PROPERTY VELTANE_FUZZ_LIST "${name} $<TARGET_FILE:${name}> ${seeds}")
endfunction()

# Writes the list of fuzz targets, one per line: name, program, seed directories.
function(veltane_write_fuzz_list)
  get_property(list GLOBAL PROPERTY VELTANE_FUZZ_LIST)
  if(list)
    string(JOIN "\n" text ${list})
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
  endif()
endfunction()
