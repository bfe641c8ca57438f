# cmake -P script: writes OUTPUT (a manual page) and OUTPUT.gz from PROGRAM's --help with help2man.
# Each of SUBCOMMANDS adds its own `PROGRAM SUBCOMMAND --help` to a section COMMANDS, as it prints.
# Variables: PROGRAM NAME SUMMARY VERSION SUBCOMMANDS HELP2MAN GZIP OUTPUT.
# help2man reads the help through a wrapper named NAME that passes it through
# help2man_filter.awk (a capital "Usage:" and the layout help2man understands).
# In a sanitizer build the program is instrumented; its help text is all that is wanted here
# (the tests check it for leaks).
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
set(include_option "")
if(SUBCOMMANDS)
  set(include_file ${OUTPUT}.include)
  set(include_option --include=${include_file})
  set(include_text "[COMMANDS]\n")
  foreach(command ${SUBCOMMANDS})
    execute_process(COMMAND ${PROGRAM} ${command} --help
                    OUTPUT_VARIABLE help RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${status})")
    endif()
    # Text for roff, kept as printed: backslashes escaped, minus signs as such, and no line
    # may start with a control character.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REPLACE "-" "\\-" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    string(APPEND include_text ".SS \"${command}\"\n.nf\n${help}.fi\n")
  endforeach()
  file(WRITE ${include_file} "${include_text}")
endif()

set(wrapper_dir ${OUTPUT}.wrapper)
file(MAKE_DIRECTORY ${wrapper_dir})
file(WRITE ${wrapper_dir}/${NAME}
  "#!/bin/sh\nout=$('${PROGRAM}' \"$@\") || exit $?\n"
  "printf '%s\\n' \"$out\" | awk -f '${CMAKE_CURRENT_LIST_DIR}/help2man_filter.awk'\n")
file(CHMOD ${wrapper_dir}/${NAME} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${SUMMARY} --version-string=${VERSION}
          ${include_option} --output=${OUTPUT} ${wrapper_dir}/${NAME}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM} (${status})")
endif()
# help2man dates the page with the month it runs in: SOURCE_DATE_EPOCH (when set) keeps a
# rebuild byte for byte the same.
execute_process(COMMAND ${GZIP} -9 -n -c ${OUTPUT} OUTPUT_FILE ${OUTPUT}.gz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT} (${status})")
endif()
