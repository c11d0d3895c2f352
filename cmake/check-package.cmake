# Run by CPack before it packs the staged tree (CPACK_PRE_BUILD_SCRIPTS):
# a package that lacks one of the files it promises is never made. Each of
# CPACK_M2LK_REQUIRED is a path that must end some file of the staged tree;
# CPACK_M2LK_HOW_TO_BUILD says how to build what is missing. CPACK_M2LK_MISSING,
# when set, names a part of a file that the configuration could not make (the
# notices of the libraries the binaries hold, without their sources).
if(CPACK_M2LK_MISSING)
  message(FATAL_ERROR "m2lk: the package would lack ${CPACK_M2LK_MISSING}; no package is made. "
                      "Get Debian's sources with (cd build && apt-get source zlib bzip2 nettle) "
                      "and configure again.")
endif()
foreach(wanted IN LISTS CPACK_M2LK_REQUIRED)
  get_filename_component(name "${wanted}" NAME)
  file(GLOB_RECURSE found "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*${name}")
  set(present FALSE)
  string(LENGTH "/${wanted}" wanted_length)
  foreach(path IN LISTS found)
    string(LENGTH "${path}" length)
    if(length GREATER_EQUAL wanted_length)
      math(EXPR start "${length} - ${wanted_length}")
      string(SUBSTRING "${path}" ${start} -1 end)
      if(end STREQUAL "/${wanted}")
        set(present TRUE)
      endif()
    endif()
  endforeach()
  if(NOT present)
    message(FATAL_ERROR "m2lk: the package would lack ${wanted}; no package is made. "
                        "${CPACK_M2LK_HOW_TO_BUILD}")
  endif()
endforeach()
