# Builds the Debian package of the build with cpack, checks its metadata and file list, then
# unpacks it into a scratch root and runs the program from there.
include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")

foreach(tool DPKG_DEB DPKG_SHLIBDEPS FILE)
  if(NOT ${tool})
    string(TOLOWER "${tool}" name)
    string(REPLACE "_" "-" name "${name}")
    skip("${name} is missing (Debian packages dpkg-dev and file): no package built")
    return()
  endif()
endforeach()

run("cpack" "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
file(GLOB debs "${WORK_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages: ${debs}")
endif()

foreach(field Package Version Section Maintainer Homepage Architecture Depends Description)
  run("dpkg-deb -f" "${DPKG_DEB}" -f "${debs}" ${field})
  string(STRIP "${output}" ${field})
endforeach()
foreach(check "Package;rs232" "Version;${VERSION}" "Section;comm" "Architecture;amd64|arm64|.+")
  list(GET check 0 field)
  list(GET check 1 want)
  if(NOT ${field} MATCHES "^(${want})$")
    message(FATAL_ERROR "${field}: '${${field}}', expected ${want}")
  endif()
endforeach()
if(NOT Depends MATCHES "(^|, )libc6 \\(>= [0-9.]+\\)" OR NOT Maintainer MATCHES "<.+@.+>"
   OR NOT Description MATCHES "^serial terminal and serial port layer for Linux\n")
  message(FATAL_ERROR "metadata:\nDepends: ${Depends}\nMaintainer: ${Maintainer}\n"
                      "Description: ${Description}")
endif()

# The file list: exactly these, each function's page a link to the layer's page.
file(STRINGS "${SOURCE_DIR}/include/rs232.h" api REGEX "^RS232_API ")
set(links "")
foreach(line IN LISTS api)
  string(REGEX MATCH "RS232_[A-Za-z0-9_]+\\(" fn "${line}")
  string(REPLACE "(" "" fn "${fn}")
  list(APPEND links "./usr/share/man/man3/${fn}.3 -> rs232.3")
endforeach()
string(TOLOWER "${CONFIG}" config)
set(want
    ./usr/bin/rs232term
    ./usr/include/rs232.h
    ./usr/lib/cmake/rs232/rs232Config.cmake
    ./usr/lib/cmake/rs232/rs232ConfigVersion.cmake
    ./usr/lib/cmake/rs232/rs232Targets-${config}.cmake
    ./usr/lib/cmake/rs232/rs232Targets.cmake
    ./usr/lib/librs232.a
    ./usr/lib/pkgconfig/rs232.pc
    ./usr/share/bash-completion/completions/rs232term
    ./usr/share/man/man1/rs232term.1
    ./usr/share/man/man3/rs232.3
    ${links})
list(SORT want)
run("dpkg-deb -c" "${DPKG_DEB}" -c "${debs}")
string(REGEX REPLACE "\n$" "" listing "${output}")
string(REPLACE "\n" ";" listing "${listing}")
set(got "")
foreach(entry IN LISTS listing)
  # "-rw-r--r-- root/root 1234 2026-12-16 05:00 ./usr/bin/rs232term"
  string(REGEX REPLACE "^[^ ]+ +[^ ]+ +[0-9]+ +[^ ]+ +[^ ]+ +" "" path "${entry}")
  if(NOT entry MATCHES "^d" AND NOT entry MATCHES "^[^ ]+ root/root ")
    message(FATAL_ERROR "not owned by root: ${entry}")
  endif()
  if(NOT entry MATCHES "^d")
    list(APPEND got "${path}")
  endif()
endforeach()
list(SORT got)
if(NOT got STREQUAL want)
  string(REPLACE ";" "\n" got "${got}")
  string(REPLACE ";" "\n" want "${want}")
  message(FATAL_ERROR "the package holds:\n${got}\nexpected:\n${want}")
endif()

# Unpacked into a scratch root, the program runs and gives its usage text.
run("dpkg-deb -x" "${DPKG_DEB}" -x "${debs}" "${WORK_DIR}/root")
expect_usage("${WORK_DIR}/root/usr/bin/rs232term")
