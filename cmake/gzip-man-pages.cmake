# Run by CPack before it packs the staged tree (CPACK_PRE_BUILD_SCRIPTS):
# compresses every man page there with gzip -9n, as Debian's policy asks
# (-n keeps the file's name and time out of it, so the package is the same
# from one build to the next).
file(GLOB_RECURSE m2lk_man_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[1-9]")
foreach(page IN LISTS m2lk_man_pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip -9n ${page} failed")
  endif()
endforeach()
if(NOT m2lk_man_pages)
  message(FATAL_ERROR "no man page found to compress under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
