# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix, then builds and runs small consumers against it: a
# C++ one and the C examples through find_package(rs232), a C one and the C examples through
# pkg-config and cc.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(expect_output what)
  if(NOT output STREQUAL consumer_output)
    message(FATAL_ERROR "${what} printed:\n${output}")
  endif()
endfunction()

run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --config "${CONFIG}")
foreach(f bin/rs232term include/rs232.h lib/librs232.a lib/pkgconfig/rs232.pc
          lib/cmake/rs232/rs232Config.cmake share/man/man1/rs232term.1 share/man/man3/rs232.3
          share/bash-completion/completions/rs232term)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Every function of the header has its man page name, a link to the layer's page.
file(STRINGS "${SOURCE_DIR}/include/rs232.h" api REGEX "^RS232_API ")
foreach(line IN LISTS api)
  string(REGEX MATCH "RS232_[A-Za-z0-9_]+\\(" fn "${line}")
  string(REPLACE "(" "" fn "${fn}")
  set(page "${prefix}/share/man/man3/${fn}.3")
  if(NOT IS_SYMLINK "${page}")
    message(FATAL_ERROR "not installed as a link: share/man/man3/${fn}.3")
  endif()
  file(READ_SYMLINK "${page}" target)
  if(NOT target STREQUAL "rs232.3")
    message(FATAL_ERROR "share/man/man3/${fn}.3 links to ${target}")
  endif()
endforeach()
expect_usage("${prefix}/bin/rs232term")

# A sanitized library needs the sanitizer runtimes linked into its consumers.
set(link_flags "")
if(SANITIZE)
  set(link_flags "-fsanitize=${SANITIZE}")
endif()

file(WRITE "${WORK_DIR}/cmake/main.cpp" "${consumer_source}")
file(WRITE "${WORK_DIR}/cmake/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(rs232 1.0 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE rs232::rs232)
]=])
run("configure the CMake consumer" "${CMAKE_COMMAND}" -S "${WORK_DIR}/cmake" -B "${WORK_DIR}/cmake/build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run("build the CMake consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake/build")
run("the CMake consumer" "${WORK_DIR}/cmake/build/consumer")
expect_output("the CMake consumer")

# The examples as a user builds them from their copies: each runs, and refuses a name that
# is no port before it touches any device.
set(examples hello at logger)
function(expect_examples_run dir)
  foreach(example IN LISTS examples)
    execute_process(COMMAND "${dir}/${example}" ttyXYZ AT RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL "ttyXYZ is no port name\n")
      message(FATAL_ERROR "${dir}/${example} ttyXYZ AT: status ${rc}, output:\n${out}\nerrors:\n${err}")
    endif()
  endforeach()
endfunction()
file(WRITE "${WORK_DIR}/cmake-examples/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(examples C)
find_package(rs232 1.0 REQUIRED)
foreach(example hello at logger)
  add_executable(${example} ${EXAMPLES}/${example}.c)
  target_link_libraries(${example} PRIVATE rs232::rs232)
endforeach()
]=])
run("configure the examples" "${CMAKE_COMMAND}" -S "${WORK_DIR}/cmake-examples"
    -B "${WORK_DIR}/cmake-examples/build" "-DCMAKE_PREFIX_PATH=${prefix}"
    "-DEXAMPLES=${SOURCE_DIR}/examples" "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}")
run("build the examples" "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-examples/build")
expect_examples_run("${WORK_DIR}/cmake-examples/build")

if(NOT PKG_CONFIG)
  skip("pkg-config is missing (Debian package pkgconf): the pkg-config consumer did not run")
  return()
endif()
file(WRITE "${WORK_DIR}/pc/main.c" "${consumer_source}")
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run("pkg-config" "${PKG_CONFIG}" --cflags --libs rs232)
separate_arguments(flags UNIX_COMMAND "${output}")
run("cc" cc "${WORK_DIR}/pc/main.c" ${flags} ${link_flags} -o "${WORK_DIR}/pc/consumer")
run("the pkg-config consumer" "${WORK_DIR}/pc/consumer")
expect_output("the pkg-config consumer")
foreach(example IN LISTS examples)
  run("cc ${example}.c" cc "${SOURCE_DIR}/examples/${example}.c" ${flags} ${link_flags}
      -o "${WORK_DIR}/pc/${example}")
endforeach()
expect_examples_run("${WORK_DIR}/pc")
