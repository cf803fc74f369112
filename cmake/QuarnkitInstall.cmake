# SPDX-License-Identifier: ISC
# What an installation holds besides the programs (which quarnkit_program
# installs): the manual pages, the bash completion, and the registry
# directories the programs expect to find. Paths that the programs know by
# heart (the registry, the private programs) are absolute and stay where the
# build settings put them, whatever the installation prefix.

# ---- Manual pages -------------------------------------------------------
# Installed compressed, as Debian wants them: section 8 for the
# administrator's programs, 1 for those in bin. Each page goes with its
# page's component (quarnkit_manual_page). gzip -n leaves out the name and time stamp, so the
# same page always compresses to the same bytes.
find_program(QUARNKIT_GZIP gzip REQUIRED)
set(QUARNKIT_MAN_BUILD_DIR ${CMAKE_BINARY_DIR}/generated/man)
file(MAKE_DIRECTORY ${QUARNKIT_MAN_BUILD_DIR})
file(GLOB suite_pages ${CMAKE_SOURCE_DIR}/doc/man/*.[18])
foreach(source ${suite_pages})
  quarnkit_manual_page(${source})
endforeach()
get_property(man_sources GLOBAL PROPERTY QUARNKIT_MANUAL_PAGES)
set(compressed_pages)
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME)
  get_filename_component(program ${source} NAME_WLE)
  get_filename_component(section ${source} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  set(compressed ${QUARNKIT_MAN_BUILD_DIR}/${page}.gz)
  add_custom_command(
    OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${QUARNKIT_MAN_BUILD_DIR}/${page}
    COMMAND ${QUARNKIT_GZIP} -9nf ${QUARNKIT_MAN_BUILD_DIR}/${page}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND compressed_pages ${compressed})
  get_property(component GLOBAL PROPERTY QUARNKIT_COMPONENT_OF_PAGE_${source})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})

# The registry: the configuration root, the directory of the reverse links
# that stampguest makes, and the root of legacy guests. Created empty; an
# administrator fills them.
install(DIRECTORY DESTINATION ${QUARNKIT_CONFDIR})
install(DIRECTORY DESTINATION ${QUARNKIT_CONFDIR}.defaults)
install(DIRECTORY DESTINATION ${QUARNKIT_CONFDIR}.defaults/run.rev)
install(DIRECTORY DESTINATION ${QUARNKIT_STATEDIR})

# ---- mboxguard, set-group-id mail ---------------------------------------
# Users may not create files in a mail spool that only group mail writes;
# the lockers they use (dotlockfile, mboxguard) are installed set-group-id
# to that group so they can make dot-locks there. chgrp comes first: it
# clears the set-group-id bit.
if(QUARNKIT_MAIL_GROUP)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(mboxguard_installed "${CMAKE_INSTALL_BINDIR}/mboxguard")
  else()
    set(mboxguard_installed "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mboxguard")
  endif()
  install(CODE "
    set(mboxguard \"\$ENV{DESTDIR}${mboxguard_installed}\")
    execute_process(COMMAND chgrp ${QUARNKIT_MAIL_GROUP} \${mboxguard} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"mboxguard: chgrp ${QUARNKIT_MAIL_GROUP} failed (installing with QUARNKIT_MAIL_GROUP needs root)\")
    endif()
    file(CHMOD \${mboxguard} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE SETGID)
  ")
endif()

# ---- Bash completion ----------------------------------------------------
# One file serves every program. bash-completion loads a command's
# completion on demand from a file named after the command, so each
# program's name is a symbolic link to the one file. The programs are the
# commands the build makes (quarnkit_program in sbin or bin), read once
# every program's folder has been added.
get_property(QUARNKIT_COMPLETED_PROGRAMS GLOBAL PROPERTY QUARNKIT_COMMANDS)
list(SORT QUARNKIT_COMPLETED_PROGRAMS)
string(REPLACE ";" " " QUARNKIT_COMPLETED_PROGRAM_NAMES "${QUARNKIT_COMPLETED_PROGRAMS}")
set(QUARNKIT_COMPLETION_DIR ${CMAKE_BINARY_DIR}/generated/completion)
configure_file(doc/completion/quarnkit.bash.in ${QUARNKIT_COMPLETION_DIR}/quarnkit @ONLY)
set(QUARNKIT_COMPLETION_INSTALL_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    CACHE STRING "Where bash-completion looks for completions (below the prefix if relative)")
install(FILES ${QUARNKIT_COMPLETION_DIR}/quarnkit DESTINATION ${QUARNKIT_COMPLETION_INSTALL_DIR})
# install(FILES) copies a symbolic link as a link. Each link goes with its
# program's package.
foreach(program ${QUARNKIT_COMPLETED_PROGRAMS})
  file(CREATE_LINK quarnkit ${QUARNKIT_COMPLETION_DIR}/${program} SYMBOLIC)
  quarnkit_component_of(${program} component)
  install(FILES ${QUARNKIT_COMPLETION_DIR}/${program} DESTINATION ${QUARNKIT_COMPLETION_INSTALL_DIR}
          COMPONENT ${component})
endforeach()

# ---- Uninstall ----------------------------------------------------------
# Removes the files that the last `cmake --install` of this build recorded
# in install_manifest.txt, then the directories it made that are empty by
# then. These are every directory the installation puts files into (below
# the prefix where relative) and their parents, as far as they did not exist
# before; the registry's directories are not among them: they hold the
# administrators' guests, and stay.
set(QUARNKIT_INSTALL_DESTINATIONS
    ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_SBINDIR} ${QUARNKIT_PKGLIBDIR}
    ${CMAKE_INSTALL_DATADIR}/quarnkit ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_MANDIR}/man8
    ${QUARNKIT_COMPLETION_INSTALL_DIR})
configure_file(cmake/install_record.cmake.in ${CMAKE_BINARY_DIR}/install_record.cmake @ONLY)
configure_file(cmake/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -P ${CMAKE_BINARY_DIR}/uninstall.cmake
  COMMENT "Removing the files listed in install_manifest.txt and the empty directories the installation made")
