# Shared helpers for the native targets.

# Warnings for our own code only (never for third-party headers); errors in the developer presets and CI.
# A plain build only warns: GCC's -O3 raises false -Warray-bounds and -Wstringop-overread inside libstdc++.
option(ZELQUIN_WERROR "Treat warnings in our own code as errors" OFF)
function(zelquin_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${ZELQUIN_WERROR}>:-Werror>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/native)
endfunction()

# zelquin_library(name SOURCES ... [LIBS ...]) declares one folder's library.
function(zelquin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  zelquin_strict(${name})
  if(ARG_LIBS)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# zelquin_split_debug(target) moves a program's debug information into <program>.debug beside it after
# each build, strips the program and links it to that file, where debuggers find it.
function(zelquin_split_debug target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${target}> $<TARGET_FILE_NAME:${target}>.debug
    COMMAND ${CMAKE_STRIP} --strip-debug --strip-unneeded $<TARGET_FILE_NAME:${target}>
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:${target}>.debug $<TARGET_FILE_NAME:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Moving the debug information of ${target} into $<TARGET_FILE_NAME:${target}>.debug")
endfunction()

# zelquin-checked: every program the native tests run (the sanitizer build builds only this, not the GTK
# program, its end-to-end helpers or the benchmarks). zelquin_tests() adds its binaries; a test that runs
# another program adds that with zelquin_checked().
add_custom_target(zelquin-checked)
function(zelquin_checked)
  add_dependencies(zelquin-checked ${ARGN})
endfunction()

# zelquin_test_code(target): a test binary's own code is compiled without optimisation in every build. It
# only drives the libraries (optimised as the build type says, and what the tests check); optimising the
# expanded GoogleTest cases took four times as long to compile and was half of the whole native build.
# In the sanitizer build it keeps the sanitizers but not the fuzzers' coverage, which only the libraries
# the fuzz targets drive need.
function(zelquin_test_code target)
  zelquin_strict(${target})
  target_compile_options(${target} PRIVATE -O0)
  if(SANITIZE MATCHES "fuzzer-no-link")
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
endfunction()

# zelquin_tests(name SOURCES ... [LIBS ...]) builds a GoogleTest binary and registers its cases with CTest.
function(zelquin_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zelquin_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  zelquin_checked(${name})
endfunction()

# zelquin_add_subfolders() adds every direct subfolder of the current folder that has a CMakeLists.txt.
# A macro, so the subfolders see the variables of the folder that calls it.
macro(zelquin_add_subfolders)
  file(GLOB zelquin_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT zelquin_children)
  foreach(zelquin_child IN LISTS zelquin_children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${zelquin_child}/CMakeLists.txt)
      add_subdirectory(${zelquin_child})
    endif()
  endforeach()
endmacro()
