# SPDX-License-Identifier: ISC
# The Debian packages, built by `cpack -G DEB` (or plain `cpack`) in the
# build directory from what `cmake --install` would install, one package per
# component: quarnkit (everything but the simulator) and quarnkit-ctxsim
# (the simulator, a tool for trying and testing that production hosts need
# not carry). Each also gets the files Debian asks of every package: its
# copyright, its changelog and its lintian overrides.

set(QUARNKIT_PACKAGE_MAINTAINER "quarnkit developers <${QUARNKIT_BUG_ADDRESS}>" CACHE STRING
    "Maintainer named by the Debian package (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnkit)
set(CPACK_PACKAGE_VENDOR quarnkit)
set(CPACK_PACKAGE_CONTACT "${QUARNKIT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${QUARNKIT_PACKAGE_VERSION}")

# ---- Components ---------------------------------------------------------
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quarnkit ctxsim)
set(CPACK_DEBIAN_QUARNKIT_PACKAGE_NAME quarnkit)
# The first line of each description is the package's summary.
set(CPACK_DEBIAN_QUARNKIT_DESCRIPTION
    "administration programs for kernel security contexts and their guests
quarnkit is a suite of small command-line programs for administrators of a
kernel-level isolation system: processes run in security contexts named by a
number, and an isolated server, a guest, runs in one. The programs wait for a
context to end, map devices into it, keep it alive, record a guest's context
in the registry under ${QUARNKIT_CONFDIR}, serve name lookups to guests, and
link a guest's start-up chain (working directory, resource limits, fresh proc
and sysfs mounts, written files). Two stand-alone utilities ship beside them:
a mail-file lock runner and a CD database converter.")
# The simulator's package is described by its own folder (ctxsim/).

# The registry and the private programs live at absolute paths that the
# programs know by heart; staging through DESTDIR keeps them there.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARNKIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies come from the binaries (dpkg-shlibdeps): none for the static
# build, the C and C++ libraries for a dynamic one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
# The sample descriptions of unpackprobe call bsdtar for zip and 7z.
set(CPACK_DEBIAN_QUARNKIT_PACKAGE_SUGGESTS "bash-completion, libarchive-tools")

# ---- Debian's files of every package ------------------------------------
# Installed only into the packages (EXCLUDE_FROM_ALL keeps them out of a
# plain `cmake --install`). The changelog is that of a native package, one
# entry for this version, dated by SOURCE_DATE_EPOCH when it is set so that
# the same sources give the same package.
string(TIMESTAMP QUARNKIT_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(debian_dir ${CMAKE_BINARY_DIR}/generated/debian)
configure_file(cmake/debian/changelog.in ${debian_dir}/changelog @ONLY)
file(REMOVE ${debian_dir}/changelog.gz)
execute_process(COMMAND ${QUARNKIT_GZIP} -9n ${debian_dir}/changelog
                COMMAND_ERROR_IS_FATAL ANY)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES cmake/debian/copyright ${debian_dir}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES cmake/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

# What an administrator of the main package must know: the kernel or the
# simulator, the registry, mboxguard's group and the spool, the unpacking
# commands' packages.
if(QUARNKIT_PACKAGE_MAIL_GROUP)
  set(QUARNKIT_README_DEBIAN_MAIL "Mail locking (mboxguard)
------------------------
mboxguard is installed set-group-id ${QUARNKIT_PACKAGE_MAIL_GROUP} (mode 2755, owner root), as
dotlockfile is, so that it can make dot-locks in a mail spool such as
/var/mail (mode 2775, root:mail), where users cannot create files. It holds
the group only while it makes and removes the dot-lock of the user's own
mailbox, and gives it up for good before it runs the program; see
mboxguard(1). To have it without the set-group-id bit:
  dpkg-statoverride --update --add root root 0755 /usr/bin/mboxguard
")
else()
  set(QUARNKIT_README_DEBIAN_MAIL "Mail locking (mboxguard)
------------------------
mboxguard is installed like any program, without a group of its own: in a
mail spool where its user may not create files, such as /var/mail, it guards
the mail file by its fcntl lock alone; see mboxguard(1).
")
endif()
configure_file(cmake/debian/README.Debian.in ${debian_dir}/README.Debian @ONLY)
install(FILES ${debian_dir}/README.Debian DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quarnkit
        COMPONENT quarnkit EXCLUDE_FROM_ALL)

# mboxguard is set-group-id mail in the package, as Debian ships its other
# mail lockers: the ownership and mode are recorded in the package's files,
# since mail is a group of every Debian system. CPack writes every file as
# root:root, so the built package is unpacked and built again with dpkg-deb,
# which keeps the files' owners.
if(QUARNKIT_PACKAGE_MAIL_GROUP)
  set(CPACK_QUARNKIT_MAIL_GROUP "${QUARNKIT_PACKAGE_MAIL_GROUP}")
  set(CPACK_QUARNKIT_MBOXGUARD "usr/${CMAKE_INSTALL_BINDIR}/mboxguard")
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/deb_mail_group.cmake")
endif()

include(CPack)
