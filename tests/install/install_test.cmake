# Installs the build into a fresh prefix, then builds and runs two small consumers against
# it: a C++ one through find_package(rs232) and a C one through pkg-config and cc.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output what)
  if(NOT output STREQUAL "ttyUSB0 is port 16, poll on it: -1\n")
    message(FATAL_ERROR "${what} printed:\n${output}")
  endif()
endfunction()

run("install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --config "${CONFIG}")
foreach(f bin/rs232term include/rs232.h lib/librs232.a lib/pkgconfig/rs232.pc
          lib/cmake/rs232/rs232Config.cmake share/man/man1/rs232term.1)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# A sanitized library needs the sanitizer runtimes linked into its consumers.
set(link_flags "")
if(SANITIZE)
  set(link_flags "-fsanitize=${SANITIZE}")
endif()

# The consumers look a port up and poll it unopened: no device is touched.
set(source [=[
#include <rs232.h>
#include <stdio.h>
int main(void) {
  unsigned char buf[8];
  printf("ttyUSB0 is port %d, poll on it: %d\n", RS232_GetPortnr("ttyUSB0"),
         RS232_PollComport(16, buf, 8));
  return 0;
}
]=])
file(WRITE "${WORK_DIR}/cmake/main.cpp" "${source}")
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

if(NOT PKG_CONFIG)
  message("pkg-config is missing (Debian package pkgconf): the pkg-config consumer is skipped")
  return()
endif()
file(WRITE "${WORK_DIR}/pc/main.c" "${source}")
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run("pkg-config" "${PKG_CONFIG}" --cflags --libs rs232)
separate_arguments(flags UNIX_COMMAND "${output}")
run("cc" cc "${WORK_DIR}/pc/main.c" ${flags} ${link_flags} -o "${WORK_DIR}/pc/consumer")
run("the pkg-config consumer" "${WORK_DIR}/pc/consumer")
expect_output("the pkg-config consumer")
