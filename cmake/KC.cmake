# Helpers that every folder of the tree uses to declare its targets.
#
#   kc_library(<name> SOURCES <files...> [DEPS <targets...>])
#     A static library. Includes are written from the top of the tree
#     ("lib/String/String.h", "platform/reg/Registry.h").
#
#   kc_program(<name> SOURCES <files...> [DEPS <targets...>])
#     A program of the family or a development tool.
#
#   kc_test(<name> SOURCES <files...> [DEPS <targets...>])
#     A GoogleTest executable; every test case becomes a ctest test.
#     KC_TEST_PROGRAM_DIR tells the tests where the built programs are.

function(kc_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

function(kc_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

include(GoogleTest)
function(kc_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} kc_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KC_TEST_PROGRAM_DIR="${PROJECT_BINARY_DIR}/bin"
    KC_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # The independent peers are Debian's python3 and its packages (see
  # scripts/setup), whatever interpreter a developer's PATH prefers.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "PATH=/usr/bin:$ENV{PATH}")
endfunction()
