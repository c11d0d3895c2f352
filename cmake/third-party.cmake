# The notices of the libraries that m2lk's binaries hold, read from Debian's
# sources of them (apt-get source zlib bzip2 nettle) when the build is
# configured, so that what a package says is the text of what it holds:
#   zlib 1.2.13    its licence (zlib's LICENSE)
#   bzip2 1.0.8    its BSD-style licence (LICENSE), whose notice a binary
#                  redistribution must reproduce
#   nettle 3.8.1   MD5 only; LGPL-3+ or GPL-2+ (the notice atop md5.c), taken
#                  under the LGPL, version 3 or later, whose text
#                  (COPYING.LESSERv3) builds on the GPL's (COPYINGv3)
# The native programs link Debian's libz.a, libbz2.a and libnettle.a of these
# releases, the Windows and WebAssembly builds compile the same sources.
#
# m2lk_third_party(RESULT) sets RESULT to TRUE and these, or to FALSE (and
# says why, fatally in CI, and in M2LK_THIRD_PARTY_MISSING) when a source is
# missing:
#   M2LK_THIRD_PARTY_TEXT   THIRD-PARTY.txt: each notice in full, where the
#                           sources are, and the LGPL's and GPL's texts
#   M2LK_THIRD_PARTY_DEP5_FILES, M2LK_THIRD_PARTY_DEP5_LICENSES
#                           the Files: paragraphs of Debian's machine-readable
#                           copyright file, and the License: ones they name
include_guard(GLOBAL)

set(M2LK_ZLIB_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/zlib-1.2.13.dfsg CACHE PATH
    "Debian's zlib source (apt-get source zlib), compiled into the WebAssembly build")
set(M2LK_BZIP2_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/bzip2-1.0.8 CACHE PATH
    "Debian's bzip2 source (apt-get source bzip2), compiled into the Windows and WebAssembly builds")
set(M2LK_NETTLE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/nettle-3.8.1 CACHE PATH
    "Debian's nettle source (apt-get source nettle), whose MD5 the Windows and WebAssembly builds compile")

# The files of nettle that m2lk compiles or includes, whose copyright lines
# the notices name.
set(M2LK_NETTLE_FILES md5.c md5-compress.c write-le32.c md5.h nettle-types.h macros.h
                      nettle-write.h)

# Writes `text` to `path` unless it holds it already (so that what is made
# from it is not made again).
function(m2lk_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# `text` as the body of a field of a copyright file: each line after a space,
# an empty line as " .".
function(m2lk_dep5_body out text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  string(REGEX REPLACE "[ \t]+$" "" text "${text}")
  string(REPLACE "\n" "\n " text " ${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}")
  string(REGEX REPLACE "\n \n" "\n .\n" text "${text}") # two empty lines in a row
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The first line of a Debian source's changelog names its version
# (1:1.2.13.dfsg-1): `out` is the source's own release (1.2.13), `out`_debian
# the whole.
function(m2lk_debian_version out dir)
  file(STRINGS ${dir}/debian/changelog line LIMIT_COUNT 1)
  if(NOT line MATCHES "^[a-z0-9.+-]+ \\((([0-9]+:)?([0-9.]+)[^)]*)\\)")
    message(FATAL_ERROR "${dir}/debian/changelog names no version: ${line}")
  endif()
  set(${out}_debian "${CMAKE_MATCH_1}" PARENT_SCOPE)
  string(REGEX REPLACE "\\.$" "" release "${CMAKE_MATCH_3}")
  set(${out} "${release}" PARENT_SCOPE)
endfunction()

function(m2lk_third_party result)
  set(${result} FALSE PARENT_SCOPE)
  foreach(needed ZLIB:LICENSE ZLIB:debian/changelog BZIP2:LICENSE BZIP2:debian/changelog
                 NETTLE:COPYING.LESSERv3 NETTLE:COPYINGv3 NETTLE:debian/changelog)
    string(REPLACE ":" ";" needed "${needed}")
    list(GET needed 0 library)
    list(GET needed 1 file)
    set(dir ${M2LK_${library}_SOURCE_DIR})
    if(NOT EXISTS ${dir}/${file})
      string(TOLOWER ${library} package)
      set(why "m2lk: no ${dir}/${file}, so the packages' notice of ${package} cannot be made "
              "(a package is refused without it): get Debian's source with a deb-src line for its "
              "archive and (cd build && apt-get source ${package}), or set M2LK_${library}_SOURCE_DIR")
      if("$ENV{CI}")
        message(FATAL_ERROR ${why})
      endif()
      message(WARNING ${why})
      set(M2LK_THIRD_PARTY_MISSING "${package}'s notice (no ${dir}/${file})" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(f ${M2LK_NETTLE_FILES})
    if(NOT EXISTS ${M2LK_NETTLE_SOURCE_DIR}/${f})
      message(WARNING "m2lk: no ${M2LK_NETTLE_SOURCE_DIR}/${f}: not nettle's source")
      return()
    endif()
  endforeach()
  m2lk_debian_version(zlib_version ${M2LK_ZLIB_SOURCE_DIR})
  m2lk_debian_version(bzip2_version ${M2LK_BZIP2_SOURCE_DIR})
  m2lk_debian_version(nettle_version ${M2LK_NETTLE_SOURCE_DIR})

  # zlib: "Copyright notice:", then " (C) YEARS NAMES" and the licence.
  file(READ ${M2LK_ZLIB_SOURCE_DIR}/LICENSE zlib_notice)
  if(NOT zlib_notice MATCHES "\\(C\\) ([0-9-]+ [^\n]+)\n(.*This notice may not be removed[^\n]*)")
    message(FATAL_ERROR "${M2LK_ZLIB_SOURCE_DIR}/LICENSE: not zlib's notice")
  endif()
  set(zlib_copyright "${CMAKE_MATCH_1}")
  set(zlib_terms "${CMAKE_MATCH_2}")
  # bzip2: "copyright (C) YEARS NAME." in its first paragraph, then the terms.
  file(READ ${M2LK_BZIP2_SOURCE_DIR}/LICENSE bzip2_notice)
  if(NOT bzip2_notice MATCHES "copyright \\(C\\) ([0-9-]+ [A-Za-z \n]+)\\.")
    message(FATAL_ERROR "${M2LK_BZIP2_SOURCE_DIR}/LICENSE: names no copyright holder")
  endif()
  string(REGEX REPLACE "[ \n]+" " " bzip2_copyright "${CMAKE_MATCH_1}")
  if(NOT bzip2_notice MATCHES "(Redistribution and use.*SUCH DAMAGE\\.)")
    message(FATAL_ERROR "${M2LK_BZIP2_SOURCE_DIR}/LICENSE: not bzip2's notice")
  endif()
  set(bzip2_terms "${CMAKE_MATCH_1}")
  string(STRIP "${bzip2_notice}" bzip2_notice)
  # nettle: each file's "Copyright (C) YEARS NAME" lines, and the notice
  # that md5.c carries (the same in each file), less its comment's indent.
  set(nettle_copyrights "")
  foreach(f ${M2LK_NETTLE_FILES})
    file(STRINGS ${M2LK_NETTLE_SOURCE_DIR}/${f} lines REGEX "Copyright \\(C\\)" ENCODING UTF-8)
    foreach(line ${lines})
      string(REGEX REPLACE "^.*Copyright \\(C\\) *" "" line "${line}")
      list(APPEND nettle_copyrights "${line}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES nettle_copyrights)
  file(READ ${M2LK_NETTLE_SOURCE_DIR}/md5.c md5_c)
  if(NOT md5_c MATCHES "\n   (GNU Nettle is free software.*licenses/\\.)\n")
    message(FATAL_ERROR "${M2LK_NETTLE_SOURCE_DIR}/md5.c: no notice of nettle's licences")
  endif()
  string(REPLACE "\n   " "\n" nettle_grant "${CMAKE_MATCH_1}")
  file(READ ${M2LK_NETTLE_SOURCE_DIR}/COPYING.LESSERv3 lgpl3)
  file(READ ${M2LK_NETTLE_SOURCE_DIR}/COPYINGv3 gpl3)
  if(NOT lgpl3 MATCHES "GNU LESSER GENERAL PUBLIC LICENSE\n +Version 3"
     OR NOT gpl3 MATCHES "GNU GENERAL PUBLIC LICENSE\n +Version 3")
    message(FATAL_ERROR "${M2LK_NETTLE_SOURCE_DIR}: COPYING.LESSERv3 or COPYINGv3 is not the "
                        "GNU licence, version 3")
  endif()

  set(rule "========================================================================")
  set(nettle_copyright_lines "")
  foreach(line ${nettle_copyrights})
    string(APPEND nettle_copyright_lines "Copyright (C) ${line}\n")
  endforeach()
  string(CONCAT text
    "m2lk ${PROJECT_VERSION}: the third-party code it holds\n"
    "\n"
    "m2lk's own code is under the MIT licence (LICENSE). Its programs, and the\n"
    "WebAssembly of its npm package and of its drop-files page, are built with\n"
    "three libraries, each from Debian's source package of it, and hold what of\n"
    "them they call:\n"
    "\n"
    "- zlib ${zlib_version} (Debian's ${zlib_version_debian}), for compression:\n"
    "  the zlib licence.\n"
    "- bzip2 ${bzip2_version} (Debian's ${bzip2_version_debian}), for bzip2 sectors:\n"
    "  bzip2's BSD-style licence.\n"
    "- nettle ${nettle_version} (Debian's ${nettle_version_debian}), its MD5 alone\n"
    "  (md5.c, md5-compress.c, write-le32.c): the GNU LGPL, version 3 or later\n"
    "  (nettle is LGPL-3+ or GPL-2+; m2lk takes it under the LGPL).\n"
    "\n"
    "Their notices follow, each as its source gives it, then the texts of the\n"
    "GNU Lesser General Public License, version 3, and of the GNU General Public\n"
    "License, version 3, on which the LGPL builds.\n"
    "\n"
    "Where the sources are. nettle is linked into m2lk's programs (and compiled\n"
    "into its WebAssembly) statically. The LGPL lets a work so linked be given\n"
    "out when its user can change the library and link the work with it again:\n"
    "every source of this build is available for that. m2lk's own source, of\n"
    "this release, is at ${PROJECT_HOMEPAGE_URL}, and its README says how to\n"
    "build each of its binaries; the libraries' sources are Debian's source\n"
    "packages zlib ${zlib_version_debian}, bzip2 ${bzip2_version_debian} and\n"
    "nettle ${nettle_version_debian} (apt-get source zlib bzip2 nettle on Debian 12,\n"
    "or https://sources.debian.org/src/nettle/${nettle_version_debian}/ and the like),\n"
    "from which the build reads what it compiles and this file.\n"
    "\n"
    "${rule}\nzlib ${zlib_version} (Debian's zlib source, LICENSE)\n${rule}\n\n"
    "${zlib_notice}\n"
    "${rule}\nbzip2 ${bzip2_version} (Debian's bzip2 source, LICENSE)\n${rule}\n\n"
    "${bzip2_notice}\n\n"
    "${rule}\nnettle ${nettle_version} (Debian's nettle source; the notice atop md5.c,\n"
    "md5-compress.c and write-le32.c)\n${rule}\n\n"
    "${nettle_copyright_lines}\n"
    "This file is part of GNU Nettle.\n\n"
    "${nettle_grant}\n\n"
    "${rule}\nGNU Lesser General Public License, version 3 (nettle's COPYING.LESSERv3)\n${rule}\n\n"
    "${lgpl3}\n"
    "${rule}\nGNU General Public License, version 3 (nettle's COPYINGv3)\n${rule}\n\n"
    "${gpl3}")
  set(M2LK_THIRD_PARTY_TEXT "${text}" PARENT_SCOPE)

  # The copyright file: Files: paragraphs name each library's source as the
  # build reads it (below build/, where apt-get source puts it).
  file(RELATIVE_PATH zlib_dir ${PROJECT_SOURCE_DIR} ${M2LK_ZLIB_SOURCE_DIR})
  file(RELATIVE_PATH bzip2_dir ${PROJECT_SOURCE_DIR} ${M2LK_BZIP2_SOURCE_DIR})
  file(RELATIVE_PATH nettle_dir ${PROJECT_SOURCE_DIR} ${M2LK_NETTLE_SOURCE_DIR})
  set(nettle_files "")
  foreach(f ${M2LK_NETTLE_FILES})
    string(APPEND nettle_files "\n ${nettle_dir}/${f}")
  endforeach()
  string(REGEX REPLACE "\n  " "\n" zlib_terms "${zlib_terms}")
  m2lk_dep5_body(zlib_body "${zlib_terms}")
  m2lk_dep5_body(bzip2_body "${bzip2_terms}")
  string(REPLACE ";" "\n " nettle_copyright "${nettle_copyrights}")
  string(CONCAT dep5
    "Files: ${zlib_dir}/*\n"
    "Copyright: ${zlib_copyright}\n"
    "License: Zlib\n"
    "Comment: Debian's zlib ${zlib_version_debian}. The programs in usr/bin are linked\n"
    " statically with zlib1g-dev's libz.a and hold what of it they call; the\n"
    " WebAssembly in usr/share/m2lk/m2lk.html is compiled from its source\n"
    " (apt-get source zlib).\n"
    "\n"
    "Files: ${bzip2_dir}/*\n"
    "Copyright: ${bzip2_copyright}\n"
    "License: bzip2-1.0.6\n"
    "${bzip2_body}\n"
    "Comment: Debian's bzip2 ${bzip2_version_debian}. The programs in usr/bin are linked\n"
    " statically with libbz2-dev's libbz2.a and hold what of it they call; the\n"
    " WebAssembly in usr/share/m2lk/m2lk.html is compiled from its source\n"
    " (apt-get source bzip2).\n"
    "\n"
    "Files:${nettle_files}\n"
    "Copyright: ${nettle_copyright}\n"
    "License: LGPL-3+ or GPL-2+\n"
    "Comment: Debian's nettle ${nettle_version_debian}, its MD5 alone. The programs in\n"
    " usr/bin are linked statically with nettle-dev's libnettle.a and hold what\n"
    " of it they call; the WebAssembly in usr/share/m2lk/m2lk.html is compiled\n"
    " from its source (apt-get source nettle). Linked statically, under the\n"
    " LGPL, version 3 or later: every source of the package is\n"
    " available (m2lk's own at ${PROJECT_HOMEPAGE_URL}, and Debian's source\n"
    " packages zlib, bzip2 and nettle), so the programs can be linked again with\n"
    " a changed nettle.\n")
  string(CONCAT dep5_licences
    "License: Zlib\n"
    "${zlib_body}\n"
    "\n"
    "License: LGPL-3+\n"
    " This program is free software: you can redistribute it and/or modify it\n"
    " under the terms of the GNU Lesser General Public License as published by\n"
    " the Free Software Foundation; either version 3 of the License, or (at your\n"
    " option) any later version.\n"
    " .\n"
    " On Debian systems, the complete text of the GNU Lesser General Public\n"
    " License version 3 can be found in /usr/share/common-licenses/LGPL-3, and\n"
    " that of the GNU General Public License version 3, on which it builds, in\n"
    " /usr/share/common-licenses/GPL-3.\n"
    "\n"
    "License: GPL-2+\n"
    " This program is free software; you can redistribute it and/or modify it\n"
    " under the terms of the GNU General Public License as published by the Free\n"
    " Software Foundation; either version 2 of the License, or (at your option)\n"
    " any later version.\n"
    " .\n"
    " On Debian systems, the complete text of the GNU General Public License\n"
    " version 2 can be found in /usr/share/common-licenses/GPL-2.\n")
  set(M2LK_THIRD_PARTY_DEP5_FILES "${dep5}" PARENT_SCOPE)
  set(M2LK_THIRD_PARTY_DEP5_LICENSES "${dep5_licences}" PARENT_SCOPE)
  set(${result} TRUE PARENT_SCOPE)
endfunction()

# The Windows executables are linked statically with MinGW-w64's start-up
# code and C runtime glue and with its winpthreads (Debian's
# mingw-w64-x86-64-dev), whose licences (Expat, BSD, and the like) ask for
# their notices too: Debian's copyright file of that package, in full. (The
# GCC runtime, libstdc++ and libgcc, is under the GPL with the GCC Runtime
# Library Exception, which asks for none.) Sets `out` to the section, or to
# nothing (and M2LK_THIRD_PARTY_MISSING) when the file is missing.
set(M2LK_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-x86-64-dev/copyright CACHE FILEPATH
    "Debian's copyright file of the MinGW-w64 runtime the Windows executables link")
function(m2lk_mingw_runtime_notice out)
  set(${out} "" PARENT_SCOPE)
  if(NOT EXISTS ${M2LK_MINGW_COPYRIGHT})
    set(why "m2lk: no ${M2LK_MINGW_COPYRIGHT}, so the zip's notice of the MinGW-w64 runtime "
            "cannot be made (the zip is refused without it): apt-get install "
            "mingw-w64-x86-64-dev, or set M2LK_MINGW_COPYRIGHT")
    if("$ENV{CI}")
      message(FATAL_ERROR ${why})
    endif()
    message(WARNING ${why})
    set(M2LK_THIRD_PARTY_MISSING "the MinGW-w64 runtime's notice (no ${M2LK_MINGW_COPYRIGHT})"
        PARENT_SCOPE)
    return()
  endif()
  file(READ ${M2LK_MINGW_COPYRIGHT} text)
  set(rule "========================================================================")
  string(CONCAT section
    "\n${rule}\nThe MinGW-w64 runtime (Debian's mingw-w64-x86-64-dev, its copyright file)\n"
    "${rule}\n\n"
    "m2lk.exe and m2lk-batch.exe are linked statically with MinGW-w64's start-up\n"
    "code, C runtime glue and winpthreads, from Debian's mingw-w64-x86-64-dev\n"
    "(source package mingw-w64), under the licences that its copyright file,\n"
    "which follows, names (mingw-w64-crt/*, mingw-w64-libraries/winpthreads/*).\n"
    "The GCC runtime they are linked with (libstdc++, libgcc) is under the GNU\n"
    "GPL, version 3, with the GCC Runtime Library Exception. Their zlib is\n"
    "Debian's libz-mingw-w64-dev (source package libz-mingw-w64), the same\n"
    "zlib release as above, under the same notice.\n\n"
    "${text}")
  set(${out} "${section}" PARENT_SCOPE)
endfunction()
