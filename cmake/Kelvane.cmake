# kelvane_module(NAME <target> SOURCES ... DEPS ...): one library target per module.
# Headers are included by their path under src/, e.g. "base/result.h".
# Several people work in one tree: a target whose sources are not all written yet is left out
# with a warning instead of breaking everyone's configure step.
function(kelvane_sources_ready out)
  set(ready TRUE)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src} AND NOT src MATCHES "${CMAKE_BINARY_DIR}")
      message(WARNING "skipping target: ${src} does not exist")
      set(ready FALSE)
    endif()
  endforeach()
  set(${out} ${ready} PARENT_SCOPE)
endfunction()

function(kelvane_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  kelvane_sources_ready(ok ${M_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  set_target_properties(${M_NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# kelvane_test(NAME <name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): a GoogleTest
# program registered with CTest case by case.
function(kelvane_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  kelvane_sources_ready(ok ${T_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Tests find the built programs through KELVANE_BUILD_DIR (a single variable: the test
  # discovery script cannot carry a list of them); the source folder is compiled in.
  target_compile_definitions(${T_NAME} PRIVATE KELVANE_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "KELVANE_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# kelvane_bench(NAME <name> SOURCES ... DEPS ...)
function(kelvane_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  kelvane_sources_ready(ok ${B_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark)
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# kelvane_fuzz(NAME <name> SOURCES ... DEPS ...): a libFuzzer target, built only with
# KELVANE_FUZZ; the programs land in <build>/fuzz.
function(kelvane_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  kelvane_sources_ready(ok ${F_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  target_include_directories(${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KELVANE_FUZZ_TARGETS ${F_NAME})
endfunction()
