# The Debian package, built by `cpack -G DEB` (or plain `cpack`) in the build
# directory from what `cmake --install` would install.

set(QUARNKIT_PACKAGE_MAINTAINER "quarnkit developers <${QUARNKIT_BUG_ADDRESS}>" CACHE STRING
    "Maintainer named by the Debian package (name <address>)")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarnkit)
set(CPACK_PACKAGE_VENDOR quarnkit)
set(CPACK_PACKAGE_CONTACT "${QUARNKIT_PACKAGE_MAINTAINER}")
# A pre-release ("3.14.211-pre5083") must sort before its release: Debian
# orders "~" before anything, and "-" would split off a Debian revision.
string(REPLACE "-" "~" QUARNKIT_PACKAGE_VERSION "${QUARNKIT_VERSION_STRING}")
set(CPACK_PACKAGE_VERSION "${QUARNKIT_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "administration programs for kernel security contexts and their guests")
set(CPACK_PACKAGE_DESCRIPTION
    "quarnkit is a suite of small command-line programs for administrators of a
kernel-level isolation system: processes run in security contexts named by a
number, and an isolated server, a guest, runs in one. The programs wait for a
context to end, map devices into it, keep it alive, record a guest's context
in the registry under ${QUARNKIT_CONFDIR}, serve name lookups to guests, and
link a guest's start-up chain (working directory, resource limits, fresh proc
and sysfs mounts, written files). Two stand-alone utilities ship beside them:
a mail-file lock runner and a CD database converter; and ctxsim, a simulator
of the context system call for trying the programs on any kernel.")

# The registry and the private programs live at absolute paths that the
# programs know by heart; staging through DESTDIR keeps them there.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the default component, which is everything installed: this way the
# packaging install records its files in install_manifest_Unspecified.txt
# and leaves install_manifest.txt to `cmake --install` and its uninstall.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARNKIT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies come from the binaries (dpkg-shlibdeps): none for the static
# build, the C and C++ libraries for a dynamic one.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)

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
