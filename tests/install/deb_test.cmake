# SPDX-License-Identifier: MIT
# Builds the Debian packages of debian/ with dpkg-buildpackage from a copy of the sources,
# checks each package's metadata and file list, then unpacks the program and the shared
# library into a scratch root and runs the program from there.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")

if(NOT DPKG_BUILDPACKAGE OR NOT DH)
  skip("dpkg-buildpackage or dh is missing (Debian packages dpkg-dev and debhelper): no package built")
  return()
endif()

set(tree "${WORK_DIR}/rs232")
file(COPY "${SOURCE_DIR}/" DESTINATION "${tree}" PATTERN .git EXCLUDE REGEX "^${SOURCE_DIR}/build$" EXCLUDE)
run("dpkg-parsechangelog" dpkg-parsechangelog -l "${tree}/debian/changelog" -S Version)
string(STRIP "${output}" version)
if(NOT version MATCHES "^${VERSION}-[0-9]+$")
  message(FATAL_ERROR "debian/changelog is at ${version}, the project at ${VERSION}")
endif()
run("dpkg-architecture" dpkg-architecture -qDEB_HOST_MULTIARCH)
string(STRIP "${output}" multiarch)
run("dpkg-architecture" dpkg-architecture -qDEB_HOST_ARCH)
string(STRIP "${output}" arch)
# The unit tests that dh_auto_test runs are ctest's own here: nocheck.
execute_process(COMMAND env DEB_BUILD_OPTIONS=nocheck "${DPKG_BUILDPACKAGE}" -us -uc -b
                WORKING_DIRECTORY "${tree}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-buildpackage -us -uc -b failed (${rc}):\n${out}")
endif()

# The file list of a package, each entry a path or "path -> target"; sets `got`.
function(contents deb)
  run("dpkg-deb -c" dpkg-deb -c "${deb}")
  string(REGEX MATCHALL "[^\n]+" listing "${output}")
  set(paths "")
  foreach(entry IN LISTS listing)
    # "-rw-r--r-- root/root 1234 2026-12-16 05:00 ./usr/bin/rs232term"
    if(NOT entry MATCHES "^[^ ]+ root/root ")
      message(FATAL_ERROR "not owned by root in ${deb}: ${entry}")
    endif()
    if(NOT entry MATCHES "^d")
      string(REGEX REPLACE "^[^ ]+ +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +" "" path "${entry}")
      list(APPEND paths "${path}")
    endif()
  endforeach()
  list(SORT paths)
  set(got "${paths}" PARENT_SCOPE)
endfunction()

set(lib ./usr/lib/${multiarch})
file(STRINGS "${SOURCE_DIR}/include/rs232.h" api REGEX "^RS232_API ")
list(TRANSFORM api REPLACE "^.*(RS232_[A-Za-z0-9_]+)\\(.*$" "./usr/share/man/man3/\\1.3.gz -> rs232.3.gz")
set(rs232term_files
    ./usr/bin/rs232term
    ./usr/share/bash-completion/completions/rs232term
    ./usr/share/man/man1/rs232term.1.gz)
set(rs232term_depends "^libc6 \\(>= [0-9.]+\\), librs232-1 \\(>= ${VERSION}\\)$")
set(librs232-1_files ${lib}/librs232.so.${VERSION} "${lib}/librs232.so.1 -> librs232.so.${VERSION}")
set(librs232-1_depends "^libc6 \\(>= [0-9.]+\\)$")
set(librs232-dev_files
    ./usr/include/rs232.h
    ${lib}/cmake/rs232/rs232Config.cmake
    ${lib}/cmake/rs232/rs232ConfigVersion.cmake
    ${lib}/cmake/rs232/rs232StaticTargets-none.cmake
    ${lib}/cmake/rs232/rs232StaticTargets.cmake
    ${lib}/cmake/rs232/rs232Targets-none.cmake
    ${lib}/cmake/rs232/rs232Targets.cmake
    ${lib}/librs232.a
    "${lib}/librs232.so -> librs232.so.1"
    ${lib}/pkgconfig/rs232.pc
    ./usr/share/man/man3/rs232.3.gz
    ${api}
    ./usr/share/doc/librs232-dev/examples/at.c
    ./usr/share/doc/librs232-dev/examples/hello.c
    ./usr/share/doc/librs232-dev/examples/hello.cpp
    ./usr/share/doc/librs232-dev/examples/logger.c)
set(librs232-dev_depends "^librs232-1 \\(= ${version}\\)$")
foreach(package rs232term librs232-1 librs232-dev)
  set(deb "${WORK_DIR}/${package}_${version}_${arch}.deb")
  contents("${deb}")
  set(want ${${package}_files} ./usr/share/doc/${package}/changelog.Debian.gz
      ./usr/share/doc/${package}/copyright ./usr/share/lintian/overrides/${package})
  list(SORT want)
  if(NOT got STREQUAL want)
    string(REPLACE ";" "\n" got "${got}")
    string(REPLACE ";" "\n" want "${want}")
    message(FATAL_ERROR "${package} holds:\n${got}\nexpected:\n${want}")
  endif()
  run("dpkg-deb -f" dpkg-deb -f "${deb}" Depends)
  string(STRIP "${output}" depends)
  if(NOT depends MATCHES "${${package}_depends}")
    message(FATAL_ERROR "${package} depends on '${depends}', expected ${${package}_depends}")
  endif()
endforeach()

# Unpacked, with the loader pointed at the library's directory, the program gives its
# usage text and its version.
foreach(package rs232term librs232-1)
  run("dpkg-deb -x" dpkg-deb -x "${WORK_DIR}/${package}_${version}_${arch}.deb" "${WORK_DIR}/root")
endforeach()
set(program "${WORK_DIR}/root/usr/bin/rs232term")
execute_process(COMMAND env "LD_LIBRARY_PATH=${WORK_DIR}/root/usr/lib/${multiarch}" "${program}" -x
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR NOT err MATCHES
   "^[^\n]*invalid option -- 'x'\nUsage: [^\n]*rs232term <-p port> <-b baudrate> <-m mode> <-f flowcontrol>\ne\\.g\\.: [^\n]*rs232term -p ttyUSB0 -b 115200 -m 8N1 -f hardware\n$")
  message(FATAL_ERROR "${program} -x: status ${rc}, output:\n${out}\nerrors:\n${err}")
endif()
