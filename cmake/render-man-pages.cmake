# Run at install time in the Windows build (install(CODE), so when CPack
# stages the zip): renders each man page as plain text, for a system that
# has no man. M2LK_MAN_PAGES lists the pages, M2LK_MAN_TEXT is the folder of
# the .txt files. groff's own formatter, as man shows them in 80 columns (78
# wide), with no hyphenation, no bold or underline by overstriking (-P-cbou), and
# Windows line ends so that any editor there shows the lines.
find_program(M2LK_GROFF groff)
if(NOT M2LK_GROFF)
  message(FATAL_ERROR "the Windows package carries the man pages as text, which needs groff \
(apt-get install groff-base)")
endif()
file(MAKE_DIRECTORY "${M2LK_MAN_TEXT}")
foreach(page IN LISTS M2LK_MAN_PAGES)
  get_filename_component(name "${page}" NAME_WE)
  execute_process(COMMAND "${M2LK_GROFF}" -man -Tutf8 -P-cbou -rHY=0 -ww "${page}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE failed)
  if(failed OR NOT warnings STREQUAL "" OR text STREQUAL "")
    message(FATAL_ERROR "groff could not render ${page} as text: ${warnings}")
  endif()
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${M2LK_MAN_TEXT}/${name}.txt" "${text}")
endforeach()
