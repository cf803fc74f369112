# SPDX-License-Identifier: ISC
# Run by CPack after it built the Debian packages: makes mboxguard in them
# set-group-id CPACK_QUARNKIT_MAIL_GROUP (mode 2755, owner root). The package
# is unpacked and built again by dpkg-deb, which records the files' owners as
# they are; as root or under fakeroot, so that chown works.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(as_root)
if(NOT uid STREQUAL "0")
  find_program(FAKEROOT fakeroot)
  if(NOT FAKEROOT)
    message(FATAL_ERROR "mboxguard set-group-id ${CPACK_QUARNKIT_MAIL_GROUP}: build the package as root or install fakeroot")
  endif()
  set(as_root ${FAKEROOT})
endif()

foreach(deb ${CPACK_PACKAGE_FILES})
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND dpkg-deb --fsys-tarfile ${deb} COMMAND tar -t
                  OUTPUT_VARIABLE contents RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot list ${deb}")
  endif()
  if(NOT contents MATCHES "(^|\n)\\./${CPACK_QUARNKIT_MBOXGUARD}\n")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  set(file ${tree}/${CPACK_QUARNKIT_MBOXGUARD})
  execute_process(
    COMMAND ${as_root} sh -c "dpkg-deb -R \"$0\" \"$1\" && chown root:${CPACK_QUARNKIT_MAIL_GROUP} \"$2\" &&
                             chmod 2755 \"$2\" && dpkg-deb -b \"$1\" \"$0\" >/dev/null"
            ${deb} ${tree} ${file}
    RESULT_VARIABLE failed)
  file(REMOVE_RECURSE ${tree})
  if(failed)
    message(FATAL_ERROR "mboxguard set-group-id ${CPACK_QUARNKIT_MAIL_GROUP} in ${deb}: failed")
  endif()
endforeach()
