# SPDX-License-Identifier: ISC
# The suite's own code runs without exceptions or RTTI: failures travel as -1
# with errno, and nothing needs dynamic types.
function(quarnkit_code_options target)
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# The layering, enforced by the build. Each header belongs to one target (a
# library, or a program for the headers only its own code uses) and starts
# with a guard that stops the compilation unless QUARNKIT_USES_<NAME> is
# defined, NAME being that target's name in capitals without a leading
# "quarnkit_" (quarnkit_runtime: QUARNKIT_USES_RUNTIME). A library defines it
# for its own code and for whatever links it, a program for its own code
# alone; so a file may include a header exactly when its target is the
# header's or links it, however the include is spelt (a path through
# `..`, relative or absolute, angle brackets, a file beside the header): the
# link graph is the rule. tests/layering/ checks that every header carries
# its guard, and that a forbidden include fails in each spelling.
#
# The include path follows the same graph: a target's headers are found
# through an include root of its own in the build tree, which holds one
# symbolic link, the folder's path below the top of the tree, to the folder
# (include/quarnkit_runtime/runtime there, a link to runtime/). The tree's
# spellings ("runtime/runtime.h") work where the folder's target is linked,
# and name nothing else; there is no include root for the whole tree.

# quarnkit_headers(<target> <PUBLIC|PRIVATE|INTERFACE> <folder> <dir>)
#
# Gives <target>'s headers, the folder <dir> spelt <folder>, to the code
# that <scope> names, and registers the folder's owner for tests/layering.
function(quarnkit_headers target scope folder dir)
  string(REGEX REPLACE "^quarnkit_" "" name ${target})
  string(TOUPPER ${name} name)
  string(MAKE_C_IDENTIFIER ${name} name)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${dir} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
  target_compile_definitions(${target} ${scope} QUARNKIT_USES_${name})
  set_property(GLOBAL APPEND PROPERTY QUARNKIT_HEADER_OWNERS "${folder} QUARNKIT_USES_${name} ${target}")
endfunction()

# The headers of the folder being added, owned by <target>.
function(quarnkit_folder_headers target scope)
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  quarnkit_headers(${target} ${scope} ${folder} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# quarnkit_library(<name> [SOURCES <files...>] [LIBS <libs...>])
#
# A static library of the suite's code, shared by programs, their tests, fuzz
# targets and benchmarks: built with the suite's code options, the headers
# of its folder given to whatever links it, and `LIBS` passed on too (what a
# library uses only in its own sources it links PRIVATE itself). Without
# sources, a library of headers alone.
function(quarnkit_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    quarnkit_folder_headers(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  quarnkit_code_options(${name})
  quarnkit_folder_headers(${name} PUBLIC)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# quarnkit_program(<name> SOURCES <files...> [LIBS <libs...>] [DEST sbin|bin|pkglib]
#                  [COMPONENT <component>])
#
# One executable, built to bin/<name>, linked statically where the build says
# so, installed where its users look for it (administrator tools in sbin), in
# the main package unless a component is named.
function(quarnkit_program name)
  cmake_parse_arguments(ARG "" "DEST;COMPONENT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_DEST)
    set(ARG_DEST sbin)
  endif()
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_property(GLOBAL APPEND PROPERTY QUARNKIT_PROGRAMS ${name})
  set_property(GLOBAL PROPERTY QUARNKIT_COMPONENT_OF_${name} ${ARG_COMPONENT})
  quarnkit_code_options(${name})
  # The headers of the program's folder that no library of it owns.
  quarnkit_folder_headers(${name} PRIVATE)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  if(QUARNKIT_LINK_STATIC)
    # static-pie keeps the addresses randomised (glibc supports it). Given
    # with the libraries, it comes after the -pie of position-independent
    # code, which would otherwise win and link dynamically.
    target_link_libraries(${name} PRIVATE -static-pie)
  endif()
  # The programs in sbin and bin are commands that users type, each with a
  # completion (cmake/QuarnkitInstall.cmake); the private ones are not.
  if(ARG_DEST STREQUAL "sbin" OR ARG_DEST STREQUAL "bin")
    set_property(GLOBAL APPEND PROPERTY QUARNKIT_COMMANDS ${name})
  endif()
  if(ARG_DEST STREQUAL "sbin")
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
            COMPONENT ${ARG_COMPONENT})
  elseif(ARG_DEST STREQUAL "bin")
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${ARG_COMPONENT})
  elseif(ARG_DEST STREQUAL "pkglib")
    install(TARGETS ${name} RUNTIME DESTINATION ${QUARNKIT_PKGLIBDIR}
            COMPONENT ${ARG_COMPONENT})
  else()
    message(FATAL_ERROR "quarnkit_program: unknown DEST ${ARG_DEST}")
  endif()
endfunction()

# quarnkit_manual_page(<source> [COMPONENT <component>])
#
# A manual page (<name>.<section>), installed compressed with its program's
# component and linted with the others (cmake/QuarnkitInstall.cmake and
# tests/ read the list).
function(quarnkit_manual_page source)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  if(NOT ARG_COMPONENT)
    set(ARG_COMPONENT ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  get_filename_component(source ${source} ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY QUARNKIT_MANUAL_PAGES ${source})
  set_property(GLOBAL PROPERTY QUARNKIT_COMPONENT_OF_PAGE_${source} ${ARG_COMPONENT})
endfunction()

# The component a program was declared in (quarnkit_program), or the main
# package's for a name that is no program of this tree.
function(quarnkit_component_of program result)
  get_property(component GLOBAL PROPERTY QUARNKIT_COMPONENT_OF_${program})
  if(NOT component)
    set(component ${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME})
  endif()
  set(${result} ${component} PARENT_SCOPE)
endfunction()

# quarnkit_clean_bin()
#
# bin/ holds the programs alone: a file there that no quarnkit_program of this
# tree builds (a test helper or benchmark left by an older build) is removed.
function(quarnkit_clean_bin)
  get_property(programs GLOBAL PROPERTY QUARNKIT_PROGRAMS)
  file(GLOB built LIST_DIRECTORIES false ${CMAKE_BINARY_DIR}/bin/*)
  foreach(file ${built})
    get_filename_component(name ${file} NAME)
    if(NOT name IN_LIST programs)
      file(REMOVE ${file})
    endif()
  endforeach()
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
