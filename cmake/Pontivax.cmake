# Build types and helpers shared by every component.
#
#   ci       -O1 -g with AddressSanitizer and UndefinedBehaviorSanitizer (tests)
#   tsan     -O1 -g with ThreadSanitizer (by hand, for the threaded layers)
#   release  -O2 (benchmarks and the program)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE ci CACHE STRING "ci or release" FORCE)
endif()
string(TOLOWER "${CMAKE_BUILD_TYPE}" _pv_bt)

set(_pv_san "-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined")
set(CMAKE_C_FLAGS_CI "-O1 -g ${_pv_san}")
set(CMAKE_CXX_FLAGS_CI "-O1 -g ${_pv_san}")
set(CMAKE_EXE_LINKER_FLAGS_CI "${_pv_san}")
set(CMAKE_SHARED_LINKER_FLAGS_CI "${_pv_san}")
set(_pv_tsan "-fsanitize=thread -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS_TSAN "-O1 -g ${_pv_tsan}")
set(CMAKE_CXX_FLAGS_TSAN "-O1 -g ${_pv_tsan}")
set(CMAKE_EXE_LINKER_FLAGS_TSAN "${_pv_tsan}")
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "${_pv_tsan}")
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

if(PONTIVAX_FUZZ)
  # libFuzzer instruments everything; the sanitizers come with it.
  set(_pv_fz "-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all")
  set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -g -O1 ${_pv_fz}")
  set(CMAKE_CXX_FLAGS "${CMAKE_CXX_FLAGS} -g -O1 ${_pv_fz}")
  # libstdc++ 12 offers std::expected only from the C++20 concepts level,
  # which clang 16 implements without announcing it.
  add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra)
if(PONTIVAX_WERROR)
  add_compile_options(-Werror)
endif()
# Asio is compiled once, in util/rt (see util/rt/asio_impl.cpp).
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED)

include_directories(${PROJECT_SOURCE_DIR})

find_package(GTest REQUIRED)
include(GoogleTest)
find_package(PkgConfig REQUIRED)

# pontivax_library(<name> SOURCES ... [DEPS ...])
#   A static library whose headers are included as "folder/file.hpp" from the
#   project root.
function(pontivax_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(PONTIVAX_FUZZ)
    # The fuzz build compiles only what the fuzzers link.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# pontivax_tests(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <s>])
#   One test executable per component; each gtest case becomes a CTest test
#   (time limit 300 s unless TIMEOUT says otherwise).
function(pontivax_tests name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(PONTIVAX_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  set(_labels unit)
  if(A_LABELS)
    set(_labels ${A_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# pontivax_fuzzer(<name> SOURCES ... DEPS ...)
#   A libFuzzer target; scripts/test runs it briefly on fuzz/corpus/<name>.
#   The "fuzzers" target (fuzz/CMakeLists.txt) builds them all.
function(pontivax_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  set_property(GLOBAL APPEND PROPERTY PONTIVAX_FUZZERS ${name})
endfunction()
