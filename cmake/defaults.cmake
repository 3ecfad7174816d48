# Compiler settings shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(qel_defaults INTERFACE)
target_compile_options(qel_defaults INTERFACE
  -Wall -Wextra -Werror -Wno-missing-field-initializers
  # Same results on both targets: a fused multiply-add only where the code asks for one.
  -ffp-contract=off -fno-fast-math)
target_include_directories(qel_defaults INTERFACE ${PROJECT_SOURCE_DIR})

if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_compile_options(qel_defaults INTERFACE -march=${QEL_X86_LEVEL})
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  target_compile_options(qel_defaults INTERFACE -march=armv8-a)
endif()

# GCC's flow analysis reports uninitialised members inside the standard library (std::function, regex)
# once the sanitizers instrument it, and mismatched new and delete in the tests that count allocations;
# those reports are false and only those warnings are relaxed there.
if(QEL_SANITIZE STREQUAL "address")
  target_compile_options(qel_defaults INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                                -fno-omit-frame-pointer -Wno-maybe-uninitialized
                                                -Wno-mismatched-new-delete)
  target_link_options(qel_defaults INTERFACE -fsanitize=address,undefined)
elseif(QEL_SANITIZE STREQUAL "thread")
  target_compile_options(qel_defaults INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-maybe-uninitialized
                                                -Wno-mismatched-new-delete)
  target_link_options(qel_defaults INTERFACE -fsanitize=thread)
endif()

# Fuzzing: every target is instrumented for coverage and checked by the address and undefined-behaviour
# sanitizers; only the fuzz targets link the fuzzing engine.
if(QEL_FUZZ)
  target_compile_options(qel_defaults INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                                -fno-sanitize-recover=all -fno-omit-frame-pointer
                                                -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/fuzz-ignorelist.txt)
  target_link_options(qel_defaults INTERFACE -fsanitize=address,undefined)
endif()

# Tests: one GoogleTest executable a folder, registered with CTest.
#   qel_add_test(NAME front_fft SOURCES fft_test.cpp LIBS qel_front_dsp [LABELS slow])
function(qel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  find_package(GTest REQUIRED)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main qel_defaults)
  include(GoogleTest)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${T_LABELS}"
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
