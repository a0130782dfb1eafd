# selvane_library(NAME DEPS <targets...>)
# One static library per folder: every .cpp of src/NAME (and its detail/ folder).
# Public headers are included as "NAME/header.h" from src/.
function(selvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp)
  add_library(selvane_${name} STATIC ${sources})
  add_library(selvane::${name} ALIAS selvane_${name})
  target_include_directories(selvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(selvane_${name} PUBLIC ${ARG_DEPS})
endfunction()

# selvane_test(NAME DEPS <targets...>)
# One GoogleTest program per folder of tests/: every .cpp in it.
# Tests read the public vectors from SELVANE_VECTORS_DIR (copies kept in the
# repository, tests/vectors).
set(SELVANE_VECTORS_DIR ${PROJECT_SOURCE_DIR}/tests/vectors)
function(selvane_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
      SELVANE_VECTORS_DIR="${SELVANE_VECTORS_DIR}"
      SELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      SELVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# selvane_bench(NAME DEPS <targets...>)
function(selvane_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(bench_${name} ${sources})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
