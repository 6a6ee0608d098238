# SPDX-License-Identifier: GPL-2.0-or-later
# Man pages built from their roff sources, bash completion, and the install
# rules behind `make install` (PREFIX, DESTDIR, BINDIR, MANDIR through
# GNUInstallDirs). `make uninstall` runs cmake/uninstall.cmake.

set(kvx_programs)
foreach(program KVX9306FWDL pcimatch kvx9306img kvx9306sim kvx9306)
  if(TARGET ${program})
    list(APPEND kvx_programs ${program})
  endif()
endforeach()

# Uninstall removes the files of the last install that succeeded and then
# the folders that installs created, so it leaves the tree as it found it.
# The folders are noted here, before the first file is installed, and kept
# (install_dirs.txt) only when the install succeeds; the files and the
# DESTDIR they went under are recorded together at its very end
# (install_done.txt), so a failed install leaves the record of the last
# good one as it was.
include(${CMAKE_SOURCE_DIR}/cmake/contrib_install.cmake)
# kvx9306's cabinet plugin and kvx9306img-cabinet: lib/kvx9306/ beside the
# programs' folder, where kvx9306 and kvx9306img look for them (relative to
# themselves, so a staged or moved tree works).
set(kvx_plugin_dirs)
if(TARGET kvx9306_cabinet OR TARGET kvx9306img_cabinet)
  cmake_path(GET CMAKE_INSTALL_BINDIR PARENT_PATH kvx_plugin_dir)
  cmake_path(APPEND kvx_plugin_dir lib kvx9306)
  set(kvx_plugin_dirs ${kvx_plugin_dir})
endif()
set(kvx_install_dirs
  ${kvx_contrib_install_dirs}
  ${kvx_plugin_dirs}
  ${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_MANDIR}/man1
  ${CMAKE_INSTALL_MANDIR}/man5
  ${CMAKE_INSTALL_MANDIR}/man8
  ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(CODE "
  set(record \"${CMAKE_BINARY_DIR}/install_dirs.txt\")
  set(created)
  if(EXISTS \"\${record}\")
    file(STRINGS \"\${record}\" created)
  endif()
  foreach(dir ${kvx_install_dirs})
    if(NOT IS_ABSOLUTE \"\${dir}\")
      set(dir \"\${CMAKE_INSTALL_PREFIX}/\${dir}\")
    endif()
    set(dir \"\$ENV{DESTDIR}\${dir}\")
    while(NOT EXISTS \"\${dir}\" AND NOT dir STREQUAL \"/\" AND NOT dir STREQUAL \"\")
      list(APPEND created \"\${dir}\")
      get_filename_component(dir \"\${dir}\" DIRECTORY)
    endwhile()
  endforeach()
  file(REMOVE \"\${record}.pending\")
  if(created)
    list(REMOVE_DUPLICATES created)
    list(JOIN created \"\\n\" text)
    file(WRITE \"\${record}.pending\" \"\${text}\\n\")
  endif()
")
# The last rule of all (deferred to the end of the top folder's
# CMakeLists.txt): reached only when every file before it was installed.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL install CODE "
  set(done \"${CMAKE_BINARY_DIR}/install_done.txt\")
  set(text \"DESTDIR=\$ENV{DESTDIR}\\n\")
  foreach(file \${CMAKE_INSTALL_MANIFEST_FILES})
    string(APPEND text \"\${file}\\n\")
  endforeach()
  file(WRITE \"\${done}.new\" \"\${text}\")
  file(RENAME \"\${done}.new\" \"\${done}\")
  set(record \"${CMAKE_BINARY_DIR}/install_dirs.txt\")
  if(EXISTS \"\${record}.pending\")
    file(RENAME \"\${record}.pending\" \"\${record}\")
  endif()
")
# Each page with the program it documents; a page whose program is not
# built here is neither built nor installed.
set(kvx_man_pages
  KVX9306FWDL.8:KVX9306FWDL
  pcimatch.8:pcimatch
  kvx9306img.1:kvx9306img
  kvx9306sim.1:kvx9306sim
  kvx9306.8:kvx9306
  9306FW.CFG.5:KVX9306FWDL
  kvx9306-machine.5:KVX9306FWDL)

# The generator links the flash part table, so the parts listed in
# KVX9306FWDL(8) are exactly the ones the program identifies.
add_executable(kvx_mangen ${CMAKE_SOURCE_DIR}/docs/man/mangen.cpp)
target_link_libraries(kvx_mangen PRIVATE kvx_spirom kvx_warnings)
set_target_properties(kvx_mangen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

set(kvx_man_outputs)
set(kvx_man_dir ${CMAKE_BINARY_DIR}/man)
foreach(entry ${kvx_man_pages})
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 page)
  list(GET entry 1 program)
  if(NOT TARGET ${program})
    continue()
  endif()
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(src ${CMAKE_SOURCE_DIR}/docs/man/${page}.in)
  set(out ${kvx_man_dir}/${page})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${kvx_man_dir}
    COMMAND kvx_mangen ${src} ${out} ${PROJECT_VERSION}
    DEPENDS kvx_mangen ${src}
    COMMENT "Man page ${page}")
  list(APPEND kvx_man_outputs ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${kvx_man_outputs})

# Everything a user gets: the programs and their pages (make demo, make install).
add_custom_target(programs DEPENDS ${kvx_programs} man_pages)

install(TARGETS ${kvx_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kvx9306_cabinet)
  install(TARGETS kvx9306_cabinet LIBRARY DESTINATION ${kvx_plugin_dir})
endif()
if(TARGET kvx9306img_cabinet)
  install(TARGETS kvx9306img_cabinet RUNTIME DESTINATION ${kvx_plugin_dir})
endif()

# One completion script serves every program; bash-completion loads it by
# the name of the command being completed. It is installed once, under the
# first program's name, and the others are links to it.
list(GET kvx_programs 0 kvx_completion_file)
set(kvx_completion_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/contrib/bash-completion/kvx9306.bash
  DESTINATION ${kvx_completion_dir} RENAME ${kvx_completion_file})
foreach(program ${kvx_programs})
  if(program STREQUAL kvx_completion_file)
    continue()
  endif()
  install(CODE "
    set(dir \"\${CMAKE_INSTALL_PREFIX}/${kvx_completion_dir}\")
    if(IS_ABSOLUTE \"${kvx_completion_dir}\")
      set(dir \"${kvx_completion_dir}\")
    endif()
    message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}/${program} -> ${kvx_completion_file}\")
    file(CREATE_LINK ${kvx_completion_file} \"\$ENV{DESTDIR}\${dir}/${program}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${dir}/${program}\")
  ")
endforeach()

# The Ansible collection and the systemd units (cmake/contrib_install.cmake).
kvx_install_contrib()
