# SPDX-License-Identifier: MIT
# A shared build installed at a prefix the loader does not search: the installed rs232term
# finds librs232.so through its RUNPATH, also once the whole prefix has moved, and so does
# a C consumer linked the way the README says.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")

run("configure" "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
    -DBUILD_SHARED_LIBS=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release)
run("build" "${CMAKE_COMMAND}" --build "${WORK_DIR}/build")
run("install" "${CMAKE_COMMAND}" --install "${WORK_DIR}/build" --prefix "${WORK_DIR}/prefix")
if(NOT EXISTS "${WORK_DIR}/prefix/lib/librs232.so.1")
  message(FATAL_ERROR "not installed: lib/librs232.so.1")
endif()
expect_usage("${WORK_DIR}/prefix/bin/rs232term")

# The library exports the header's functions and nothing else, and the Debian package's
# symbols file lists exactly those: a function added to one is missed by neither.
file(STRINGS "${SOURCE_DIR}/include/rs232.h" api REGEX "^RS232_API ")
list(TRANSFORM api REPLACE "^.*(RS232_[A-Za-z0-9_]+)\\(.*$" "\\1")
list(SORT api)
run("nm -D" "${NM}" -D --defined-only "${WORK_DIR}/prefix/lib/librs232.so.1")
string(REGEX MATCHALL "[^\n]+" exported "${output}")
list(FILTER exported EXCLUDE REGEX " [^T] ")  # a symbol of the linker's, not of the code
list(TRANSFORM exported REPLACE "^.* T " "")
list(SORT exported)
file(STRINGS "${SOURCE_DIR}/debian/librs232-1.symbols" listed REGEX "^ RS232_")
list(TRANSFORM listed REPLACE "^ (RS232_[A-Za-z0-9_]+)@Base .*$" "\\1")
list(SORT listed)
if(NOT exported STREQUAL api OR NOT listed STREQUAL api)
  string(REPLACE ";" " " api "${api}")
  string(REPLACE ";" " " exported "${exported}")
  string(REPLACE ";" " " listed "${listed}")
  message(FATAL_ERROR "the header declares: ${api}\nlibrs232.so.1 exports: ${exported}\n"
                      "debian/librs232-1.symbols lists: ${listed}")
endif()

file(RENAME "${WORK_DIR}/prefix" "${WORK_DIR}/moved")
expect_usage("${WORK_DIR}/moved/bin/rs232term")

if(NOT PKG_CONFIG)
  skip("pkg-config is missing (Debian package pkgconf): the pkg-config consumer did not run")
  return()
endif()
set(ENV{PKG_CONFIG_PATH} "${WORK_DIR}/moved/lib/pkgconfig")
run("pkg-config" "${PKG_CONFIG}" --cflags --libs rs232)
separate_arguments(flags UNIX_COMMAND "${output}")
run("pkg-config" "${PKG_CONFIG}" --variable=libdir rs232)
string(STRIP "${output}" libdir)
file(WRITE "${WORK_DIR}/pc/main.c" "${consumer_source}")
run("cc" cc "${WORK_DIR}/pc/main.c" ${flags} "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/pc/consumer")
execute_process(COMMAND env -u LD_LIBRARY_PATH "${WORK_DIR}/pc/consumer" RESULT_VARIABLE rc
                OUTPUT_VARIABLE output ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT output STREQUAL consumer_output)
  message(FATAL_ERROR "the consumer: status ${rc}, output:\n${output}\nerrors:\n${err}")
endif()
