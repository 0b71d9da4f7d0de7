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
