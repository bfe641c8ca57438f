# Where `cmake --install` and the Debian packages put things (GNUInstallDirs), and the manual
# pages of the tools, made from their --help by help2man.
include(GNUInstallDirs)

set(VLR_PACKAGE_VERSION "0.1.0" CACHE STRING "Version of the installed tools and packages")
# The updater's files exactly as they lie in a client's installation directory: `update` and
# translations/update_*.qm, nothing else, so that the directory can be handed to
# `vlr-release build --updater DIR` or copied into a client tree as it is. It is a private
# directory of one package (the program is not run from there), hence lib/velloran-updater
# rather than bin/ or the multiarch library directory.
set(VLR_INSTALL_UPDATERDIR "lib/velloran-updater" CACHE STRING
    "Directory, relative to the prefix, that receives the updater's files as a client tree holds them")

if(NOT VLR_FUZZ)
  find_program(VLR_HELP2MAN help2man)
  find_program(VLR_GZIP gzip)
  if(NOT VLR_HELP2MAN OR NOT VLR_GZIP)
    message(WARNING "help2man or gzip not found (scripts/deps.sh installs them): no manual pages")
  endif()
endif()

# vlr_install_man_page(<target> <name> <summary> [SUBCOMMANDS cmd...]): <name>.1 made by help2man
# from `<target> --help` (and, for each SUBCOMMAND, `<target> SUBCOMMAND --help` in a section
# of its own), installed gzipped into MANDIR/man1 with the component of the program.
function(vlr_install_man_page target name summary)
  cmake_parse_arguments(A "" "COMPONENT" "SUBCOMMANDS" ${ARGN})
  if(VLR_FUZZ OR NOT VLR_HELP2MAN OR NOT VLR_GZIP)
    return()
  endif()
  set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND}
      -DPROGRAM=$<TARGET_FILE:${target}> -DNAME=${name} "-DSUMMARY=${summary}"
      -DVERSION=${VLR_PACKAGE_VERSION} "-DSUBCOMMANDS=${A_SUBCOMMANDS}"
      -DHELP2MAN=${VLR_HELP2MAN} -DGZIP=${VLR_GZIP} -DOUTPUT=${page}
      -P ${CMAKE_SOURCE_DIR}/cmake/VlrManPage.cmake
    DEPENDS ${target} ${CMAKE_SOURCE_DIR}/cmake/VlrManPage.cmake
            ${CMAKE_SOURCE_DIR}/cmake/help2man_filter.awk
    COMMENT "Manual page ${name}.1"
    VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${page} ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${A_COMPONENT})
endfunction()
