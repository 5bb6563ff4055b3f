# Shared build rules for the host and simulator code.

set(DRAVELIN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror)

# Host code is built once plainly and, on Linux, again under AddressSanitizer and
# ThreadSanitizer, so that every host test also runs instrumented.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND DRAVELIN_SANITIZERS)
  set(DRAVELIN_HOST_VARIANTS plain asan tsan)
else()
  set(DRAVELIN_HOST_VARIANTS plain)
endif()

function(_dravelin_variant_suffix variant out)
  if(variant STREQUAL "plain")
    set(${out} "" PARENT_SCOPE)
  else()
    set(${out} "_${variant}" PARENT_SCOPE)
  endif()
endfunction()

function(_dravelin_apply_variant target variant)
  if(variant STREQUAL "asan")
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(variant STREQUAL "tsan")
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  endif()
endfunction()

# dravelin_host_library(NAME SOURCES ... [INCLUDES dirs] [DEPS host-libs] [LIBS other-libs])
# DEPS are other dravelin_host_library targets: each variant links the same variant.
function(dravelin_host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;DEPS;LIBS;DEFINES" ${ARGN})
  foreach(variant IN LISTS DRAVELIN_HOST_VARIANTS)
    _dravelin_variant_suffix(${variant} sfx)
    add_library(${name}${sfx} STATIC ${A_SOURCES})
    target_compile_options(${name}${sfx} PRIVATE ${DRAVELIN_WARNINGS})
    target_include_directories(${name}${sfx} PUBLIC ${A_INCLUDES})
    target_compile_definitions(${name}${sfx} PUBLIC ${A_DEFINES})
    foreach(dep IN LISTS A_DEPS)
      target_link_libraries(${name}${sfx} PUBLIC ${dep}${sfx})
    endforeach()
    target_link_libraries(${name}${sfx} PUBLIC ${A_LIBS})
    _dravelin_apply_variant(${name}${sfx} ${variant})
  endforeach()
endfunction()

# Each test binary its own scratch directory under the build (GoogleTest's TempDir()
# follows TEST_TMPDIR), so that two builds' runs, or a test's sanitizer variants side by
# side, never share a file name in /tmp.
function(_dravelin_test_tmpdir test)
  set(dir ${CMAKE_BINARY_DIR}/test-tmp/${test})
  file(MAKE_DIRECTORY ${dir})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TEST_TMPDIR=${dir}/")
endfunction()

# dravelin_host_test(NAME SOURCES ... [DEPS host-libs] [LIBS other-libs] [LABELS ...]
#                    [SUITE label] [NEEDS targets])
# One GoogleTest binary per variant, each registered with CTest under the label SUITE
# (host unless told) and its variant's label. NEEDS: targets the test runs (not links).
function(dravelin_host_test name)
  cmake_parse_arguments(A "" "TIMEOUT;SUITE" "SOURCES;DEPS;LIBS;LABELS;DEFINES;NEEDS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(NOT A_SUITE)
    set(A_SUITE host)
  endif()
  foreach(variant IN LISTS DRAVELIN_HOST_VARIANTS)
    _dravelin_variant_suffix(${variant} sfx)
    add_executable(${name}${sfx} ${A_SOURCES})
    target_compile_options(${name}${sfx} PRIVATE ${DRAVELIN_WARNINGS})
    target_compile_definitions(${name}${sfx} PRIVATE ${A_DEFINES})
    foreach(dep IN LISTS A_DEPS)
      target_link_libraries(${name}${sfx} PRIVATE ${dep}${sfx})
    endforeach()
    target_link_libraries(${name}${sfx} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    _dravelin_apply_variant(${name}${sfx} ${variant})
    if(A_NEEDS)
      add_dependencies(${name}${sfx} ${A_NEEDS})
    endif()
    if(NOT CMAKE_CROSSCOMPILING)
      add_test(NAME ${name}${sfx} COMMAND ${name}${sfx})
      set_tests_properties(${name}${sfx} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_SUITE};${variant};${A_LABELS}")
      _dravelin_test_tmpdir(${name}${sfx})
      if(variant STREQUAL "tsan")
        set_property(TEST ${name}${sfx} APPEND PROPERTY ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
      elseif(variant STREQUAL "asan")
        set_property(TEST ${name}${sfx} APPEND PROPERTY ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1")
      endif()
    endif()
  endforeach()
endfunction()

# dravelin_sim_test(NAME SOURCES ... [LIBS ...]): a GoogleTest binary against the simulator library.
function(dravelin_sim_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;DEFINES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${DRAVELIN_WARNINGS})
  target_compile_definitions(${name} PRIVATE
    DRAVELIN_FIRMWARE_DIR="${CMAKE_BINARY_DIR}/firmware"
    DRAVELIN_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    ${A_DEFINES})
  target_link_libraries(${name} PRIVATE melvorn_sim_lib sim_test_support ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_dependencies(${name} firmware)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "sim;${A_LABELS}")
  _dravelin_test_tmpdir(${name})
endfunction()

# dravelin_arm_program(TARGET SOURCE OUTPUT_BASE): assembles a small bare-metal
# ARM7TDMI program (entry `vectors`, linked at the start of the flash) into
# OUTPUT_BASE.elf and OUTPUT_BASE.bin, built by the custom target TARGET.
function(dravelin_arm_program target source base)
  find_program(DRAVELIN_ARM_AS arm-none-eabi-as REQUIRED)
  find_program(DRAVELIN_ARM_LD arm-none-eabi-ld REQUIRED)
  find_program(DRAVELIN_ARM_OBJCOPY arm-none-eabi-objcopy REQUIRED)
  add_custom_command(OUTPUT ${base}.bin ${base}.elf
    COMMAND ${DRAVELIN_ARM_AS} -mcpu=arm7tdmi -g -o ${base}.o ${source}
    COMMAND ${DRAVELIN_ARM_LD} -Ttext=0x00100000 -e vectors -o ${base}.elf ${base}.o
    COMMAND ${DRAVELIN_ARM_OBJCOPY} -O binary ${base}.elf ${base}.bin
    DEPENDS ${source}
    VERBATIM)
  add_custom_target(${target} DEPENDS ${base}.bin)
endfunction()
