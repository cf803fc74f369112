# The suite's own code runs without exceptions or RTTI: failures travel as -1
# with errno, and nothing needs dynamic types.
function(quarnkit_code_options target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# quarnkit_program(<name> SOURCES <files...> [LIBS <libs...>] [DEST sbin|bin|pkglib])
#
# One executable, built to bin/<name>, linked statically where the build says
# so, installed where its users look for it (administrator tools in sbin).
function(quarnkit_program name)
  cmake_parse_arguments(ARG "" "DEST" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_DEST)
    set(ARG_DEST sbin)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  quarnkit_code_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(QUARNKIT_LINK_STATIC)
    target_link_options(${name} PRIVATE -static)
  endif()
  if(ARG_DEST STREQUAL "sbin")
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  elseif(ARG_DEST STREQUAL "bin")
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  elseif(ARG_DEST STREQUAL "pkglib")
    install(TARGETS ${name} RUNTIME DESTINATION ${QUARNKIT_PKGLIBDIR})
  else()
    message(FATAL_ERROR "quarnkit_program: unknown DEST ${ARG_DEST}")
  endif()
endfunction()

# quarnkit_add_subfolders(<dir>)
#
# Adds every folder of <dir> that has a CMakeLists.txt, in name order, so a
# new program, test, fuzz target or benchmark needs no edit elsewhere.
function(quarnkit_add_subfolders dir)
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  list(SORT entries)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
