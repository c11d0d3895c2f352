# bzip2 and nettle for the builds that have no Debian package of them for
# their target (Windows, WebAssembly): compiled from Debian's own sources of
# the releases the native build links (libbz2-dev, nettle-dev), so that every
# face reads a bzip2 sector and checks a patch's MD5 with the same code. Only
# what m2lk calls is compiled: bzip2's library, and nettle's MD5.
#
# On a fresh machine: a deb-src line for Debian's archive, then
#   (cd build && apt-get source bzip2 nettle)
# which .ci/run does before the Windows and WebAssembly builds.
#
# m2lk_bzip2 and m2lk_nettle are static libraries; a target linked with them
# includes <bzlib.h> and <nettle/md5.h> as with the native packages.
include_guard(GLOBAL)
enable_language(C)

set(M2LK_BZIP2_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/bzip2-1.0.8 CACHE PATH
    "Debian's bzip2 source (apt-get source bzip2), compiled into the Windows and WebAssembly builds")
set(M2LK_NETTLE_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/nettle-3.8.1 CACHE PATH
    "Debian's nettle source (apt-get source nettle), whose MD5 the Windows and WebAssembly builds compile")

# Stops the configuration, saying how to get the source, unless `dir` holds
# every one of `files` and `versioned` (a file of it) matches `version`.
function(m2lk_debian_source package variable files versioned version)
  set(dir ${${variable}})
  foreach(f ${files} ${versioned})
    if(NOT EXISTS ${dir}/${f})
      message(FATAL_ERROR "no ${package} source in ${variable} (${dir}: ${f} missing): get "
                          "Debian's with a deb-src line for its archive and (cd build && "
                          "apt-get source ${package}), or set ${variable}")
    endif()
  endforeach()
  file(STRINGS ${dir}/${versioned} found REGEX "${version}")
  if(NOT found)
    message(FATAL_ERROR "${dir}/${versioned} is not of the release the native build links "
                        "(${version} expected): get Debian's with apt-get source ${package}")
  endif()
endfunction()

if(NOT TARGET m2lk_bzip2)
  set(m2lk_bzip2_sources blocksort.c bzlib.c compress.c crctable.c decompress.c huffman.c
                         randtable.c)
  m2lk_debian_source(bzip2 M2LK_BZIP2_SOURCE_DIR "bzlib.h;${m2lk_bzip2_sources}"
                     bzlib_private.h "^#define BZ_VERSION +\"1\\.0\\.8,")
  list(TRANSFORM m2lk_bzip2_sources PREPEND ${M2LK_BZIP2_SOURCE_DIR}/)
  add_library(m2lk_bzip2 STATIC ${m2lk_bzip2_sources})
  target_include_directories(m2lk_bzip2 PUBLIC ${M2LK_BZIP2_SOURCE_DIR})
  # As Debian builds it (its Makefile's BIGFILES).
  target_compile_definitions(m2lk_bzip2 PRIVATE _FILE_OFFSET_BITS=64)
  if(WIN32)
    # Without it, bzlib.h declares pointers for a DLL loaded at run time
    # rather than the functions of a library linked in. Empty, as bzlib.h
    # defines it itself, so that its own definition is no redefinition.
    target_compile_definitions(m2lk_bzip2 PUBLIC "BZ_EXPORT=")
  endif()
endif()

if(NOT TARGET m2lk_nettle)
  set(m2lk_nettle_sources md5.c md5-compress.c write-le32.c)
  set(m2lk_nettle_headers md5.h nettle-types.h)
  m2lk_debian_source(nettle M2LK_NETTLE_SOURCE_DIR
                     "${m2lk_nettle_headers};macros.h;nettle-write.h;${m2lk_nettle_sources}"
                     configure.ac "^AC_INIT\\(\\[nettle\\], \\[3\\.8\\.1\\]")
  # The installed layout, <nettle/md5.h>, made in the build tree; md5.h
  # includes nettle-types.h beside it. (The sources need no config.h.)
  set(m2lk_nettle_include ${CMAKE_CURRENT_BINARY_DIR}/nettle-include)
  foreach(h ${m2lk_nettle_headers})
    configure_file(${M2LK_NETTLE_SOURCE_DIR}/${h} ${m2lk_nettle_include}/nettle/${h} COPYONLY)
  endforeach()
  list(TRANSFORM m2lk_nettle_sources PREPEND ${M2LK_NETTLE_SOURCE_DIR}/)
  add_library(m2lk_nettle STATIC ${m2lk_nettle_sources})
  target_include_directories(m2lk_nettle PRIVATE ${M2LK_NETTLE_SOURCE_DIR}
                                         PUBLIC ${m2lk_nettle_include})
endif()
