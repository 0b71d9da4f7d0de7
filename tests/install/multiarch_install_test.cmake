# SPDX-License-Identifier: MIT
# A build of its own with a libdir of two parts, as Debian's multiarch one, installed by
# component: the library's parts alone first, then the program too. C consumers build
# against it through pkg-config and through find_package, and need only libc at run time:
# the static library brings no C++ runtime along, even where the project has C++ too.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")
# The multiarch directory of this machine, which find_package searches below lib.
if(NOT ARCH)
  set(ARCH x86_64-linux-gnu)
endif()
set(libdir lib/${ARCH})
set(prefix "${WORK_DIR}/prefix")

run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DBUILD_TESTING=OFF -DRS232_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_INSTALL_LIBDIR=${libdir}")
run("build" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
foreach(component library development)
  run("install ${component}" "${CMAKE_COMMAND}" --install "${WORK_DIR}/build" --prefix "${prefix}"
      --component ${component})
endforeach()
foreach(f include/rs232.h ${libdir}/librs232.a ${libdir}/pkgconfig/rs232.pc
          ${libdir}/cmake/rs232/rs232Config.cmake share/man/man3/rs232.3)
  if(NOT EXISTS "${prefix}/${f}")
    message(FATAL_ERROR "not installed with the library: ${f}")
  endif()
endforeach()
file(GLOB_RECURSE program_parts RELATIVE "${prefix}" "${prefix}/bin/*" "${prefix}/share/man/man1/*"
     "${prefix}/share/bash-completion/*" "${prefix}/${libdir}/cmake/rs232/rs232term*")
if(program_parts)
  message(FATAL_ERROR "installed with the library: ${program_parts}")
endif()

function(expect_consumer what program)
  execute_process(COMMAND "${program}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL consumer_output)
    message(FATAL_ERROR "${what}: status ${rc}, output:\n${out}\nerrors:\n${err}")
  endif()
  execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic)
  if(dynamic MATCHES "NEEDED[^\n]*(libstdc\\+\\+|librs232)")
    message(FATAL_ERROR "${what} needs more than libc:\n${dynamic}")
  endif()
endfunction()

file(WRITE "${WORK_DIR}/cmake/main.c" "${consumer_source}")
file(WRITE "${WORK_DIR}/cmake/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(consumer C CXX)
find_package(rs232 1.0 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE rs232::rs232)
# A static build exports the library under its own name as well.
add_executable(consumer-static main.c)
target_link_libraries(consumer-static PRIVATE rs232::rs232_static)
]=])
run("configure the CMake consumer" "${CMAKE_COMMAND}" -S "${WORK_DIR}/cmake"
    -B "${WORK_DIR}/cmake/build" "-DCMAKE_PREFIX_PATH=${prefix}")
run("build the CMake consumer" "${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake/build")
expect_consumer("the CMake consumer" "${WORK_DIR}/cmake/build/consumer")
expect_consumer("the CMake consumer of rs232::rs232_static" "${WORK_DIR}/cmake/build/consumer-static")
# The C driver links it: the C++ runtime is not on the link line.
file(READ "${WORK_DIR}/cmake/build/CMakeFiles/consumer.dir/link.txt" link)
if(link MATCHES "^[^ ]*(c|g|clang)\\+\\+ ")
  message(FATAL_ERROR "the CMake consumer is linked as C++: ${link}")
endif()

# The program's own part, and find_package's component for it.
run("install program" "${CMAKE_COMMAND}" --install "${WORK_DIR}/build" --prefix "${prefix}"
    --component program)
expect_usage("${prefix}/bin/rs232term")
file(WRITE "${WORK_DIR}/component/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(component C)
find_package(rs232 1.0 REQUIRED COMPONENTS rs232term)
get_target_property(where rs232::rs232term LOCATION)
message(STATUS "rs232term at ${where}")
]=])
run("find_package(rs232 COMPONENTS rs232term)" "${CMAKE_COMMAND}" -S "${WORK_DIR}/component"
    -B "${WORK_DIR}/component/build" "-DCMAKE_PREFIX_PATH=${prefix}")
if(NOT output MATCHES "rs232term at ${prefix}/bin/rs232term\n")
  message(FATAL_ERROR "find_package(rs232 COMPONENTS rs232term) said:\n${output}")
endif()

if(NOT PKG_CONFIG)
  skip("pkg-config is missing (Debian package pkgconf): the pkg-config consumer did not run")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} "${prefix}/${libdir}/pkgconfig")
foreach(variable "libdir;${prefix}/${libdir}" "includedir;${prefix}/include")
  list(GET variable 0 name)
  list(GET variable 1 want)
  run("pkg-config" "${PKG_CONFIG}" --variable=${name} rs232)
  string(STRIP "${output}" got)
  get_filename_component(got "${got}" REALPATH)
  get_filename_component(want "${want}" REALPATH)
  if(NOT got STREQUAL want)
    message(FATAL_ERROR "pkg-config's ${name}: ${got}, expected ${want}")
  endif()
endforeach()
run("pkg-config" "${PKG_CONFIG}" --cflags --libs rs232)
separate_arguments(flags UNIX_COMMAND "${output}")
file(WRITE "${WORK_DIR}/pc/main.c" "${consumer_source}")
run("cc" cc "${WORK_DIR}/pc/main.c" ${flags} -o "${WORK_DIR}/pc/consumer")
expect_consumer("the pkg-config consumer" "${WORK_DIR}/pc/consumer")
