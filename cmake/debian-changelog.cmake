# Makes the Debian package's changelog, gzipped with -9n (no name or time
# inside, so the package is the same from one build to the next), from the
# project's list of releases (cmake/changelog.txt, whose form it describes).
#
#   cmake -DSOURCE=cmake/changelog.txt -DOUTPUT=changelog.Debian.gz
#         -DVERSION=1.2.0 -DREVISION=1 -DMAINTAINER="NAME <ADDRESS>"
#         -P cmake/debian-changelog.cmake
#
# Each release becomes an entry of version VERSION-REVISION. The newest
# release must be VERSION.
foreach(var SOURCE OUTPUT VERSION REVISION MAINTAINER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debian-changelog.cmake takes -D${var}=...")
  endif()
endforeach()

# Every line, blank ones too (file(STRINGS) would drop them).
file(READ "${SOURCE}" text)
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(out "")
set(releases 0)
set(open FALSE) # a release's entry is being written
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(LENGTH "${line}" length)
  if(length GREATER 76)
    message(FATAL_ERROR "${SOURCE}:${number}: longer than 76 characters")
  endif()
  if(line MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+) (.+)$")
    set(version "${CMAKE_MATCH_1}")
    set(date "${CMAKE_MATCH_2}")
    if(releases EQUAL 0 AND NOT version STREQUAL VERSION)
      message(FATAL_ERROR "${SOURCE}: the newest release is ${version}, not the project's "
                          "version ${VERSION}")
    endif()
    if(open)
      string(APPEND out "\n -- ${MAINTAINER}  ${entry_date}\n\n")
    endif()
    string(APPEND out "m2lk (${version}-${REVISION}) unstable; urgency=medium\n\n")
    set(entry_date "${date}")
    set(open TRUE)
    set(changes 0)
    math(EXPR releases "${releases} + 1")
  elseif(NOT open)
    message(FATAL_ERROR "${SOURCE}:${number}: a change before any release")
  elseif(line MATCHES "^- (.+)$")
    string(APPEND out "  * ${CMAKE_MATCH_1}\n")
    math(EXPR changes "${changes} + 1")
  elseif(line MATCHES "^  ([^ ].*)$" AND changes GREATER 0)
    string(APPEND out "    ${CMAKE_MATCH_1}\n")
  else()
    message(FATAL_ERROR "${SOURCE}:${number}: neither a release, a change nor its next line")
  endif()
endforeach()
if(NOT open)
  message(FATAL_ERROR "${SOURCE}: no release")
endif()
string(APPEND out "\n -- ${MAINTAINER}  ${entry_date}\n")

string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${out}")
execute_process(COMMAND gzip -9n -c "${plain}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip -9n ${plain} failed")
endif()
