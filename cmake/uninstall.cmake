# SPDX-License-Identifier: GPL-2.0-or-later
# make uninstall: removes every file that the last install that succeeded
# put in place (install_done.txt: its DESTDIR, then its files), then each
# folder that installs created, deepest first, when it is empty. A failed
# install leaves that record as it was, so its files (which may be another
# package's) are never taken for ours.
# Run as: cmake -DBUILD=<build folder> -P cmake/uninstall.cmake
# (DESTDIR, when set, must be the one the install used).
if(NOT BUILD)
  message(FATAL_ERROR "uninstall: give -DBUILD=<build folder>")
endif()
set(done "${BUILD}/install_done.txt")
set(record "${BUILD}/install_dirs.txt")
if(NOT EXISTS "${done}")
  message(FATAL_ERROR "uninstall: ${done} not found; no install from ${BUILD} succeeded")
endif()

file(STRINGS "${done}" files)
list(POP_FRONT files first)
string(REGEX REPLACE "^DESTDIR=" "" destdir "${first}")
if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "" AND NOT "$ENV{DESTDIR}" STREQUAL "${destdir}")
  message(FATAL_ERROR "uninstall: the last install from ${BUILD} used DESTDIR='${destdir}', not '$ENV{DESTDIR}'")
endif()
list(TRANSFORM files PREPEND "${destdir}")
foreach(file ${files})
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "uninstall: cannot remove ${file}")
    endif()
    message(STATUS "Removed: ${file}")
  endif()
endforeach()

if(EXISTS "${record}")
  file(STRINGS "${record}" dirs)
  # Deepest first: sort by length, longest first.
  set(keyed)
  foreach(dir ${dirs})
    string(LENGTH "${dir}" n)
    math(EXPR n "100000 + ${n}")
    list(APPEND keyed "${n}|${dir}")
  endforeach()
  list(SORT keyed)
  list(REVERSE keyed)
  foreach(entry ${keyed})
    string(REGEX REPLACE "^[0-9]+\\|" "" dir "${entry}")
    if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
      file(GLOB children LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
      if(NOT children)
        file(REMOVE_RECURSE "${dir}")
        message(STATUS "Removed folder: ${dir}")
      endif()
    endif()
  endforeach()
  file(REMOVE "${record}")
endif()
file(REMOVE "${done}" "${BUILD}/install_manifest.txt")
