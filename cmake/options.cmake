# SPDX-License-Identifier: GPL-2.0-or-later
# The build's switches and the record of what a configure left out.
#
# KVX_WERROR                     warnings are errors (developers and CI; the
#                                package build turns it off, so that a newer
#                                compiler cannot break it)
# KVX_WITH_IMG, KVX_WITH_COMPANION, KVX_WITH_TWIN, KVX_WITH_CAB = AUTO|ON|OFF
#   AUTO builds the part when its libraries are found and says what was left
#   out and which Debian packages bring it in; ON fails the configure when
#   they are missing; OFF leaves it out.

option(KVX_WERROR "Treat compiler warnings as errors" ON)

set(KVX_LEFT_OUT "" CACHE INTERNAL "")
set(KVX_LEFT_OUT_WHY "" CACHE INTERNAL "")

macro(kvx_feature_option name doc)
  set(${name} AUTO CACHE STRING "${doc}: AUTO, ON or OFF")
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${name}}" _kvx_value)
  if(NOT _kvx_value MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${name}=${${name}}: use AUTO, ON or OFF")
  endif()
endmacro()

# kvx_feature(RESULT OPTION WHAT MISSING PACKAGES)
# Sets RESULT to TRUE when WHAT is to be built. MISSING lists the libraries
# not found (empty when all are there); PACKAGES the Debian packages that
# bring them in.
function(kvx_feature result option what missing packages)
  string(TOUPPER "${${option}}" value)
  if(value STREQUAL "OFF")
    set(${result} FALSE PARENT_SCOPE)
    set(why "${what}: left out (${option}=OFF)")
    set(short "${what} (${option}=OFF)")
  elseif(missing STREQUAL "")
    set(${result} TRUE PARENT_SCOPE)
    return()
  elseif(value STREQUAL "ON")
    message(FATAL_ERROR "${option}=ON, but ${what} needs ${missing}, which this machine lacks "
                        "(Debian: apt-get install ${packages}; or make deps)")
  else()
    set(${result} FALSE PARENT_SCOPE)
    set(why "${what}: left out, ${missing} not found (Debian: apt-get install ${packages}; or make deps)")
    set(short "${what} (no ${missing}: apt-get install ${packages})")
  endif()
  set(list ${KVX_LEFT_OUT})
  list(APPEND list "${short}")
  set(KVX_LEFT_OUT "${list}" CACHE INTERNAL "")
  set(whys ${KVX_LEFT_OUT_WHY})
  list(APPEND whys "${why}")
  set(KVX_LEFT_OUT_WHY "${whys}" CACHE INTERNAL "")
  message(STATUS "${why}")
endfunction()

# Warnings for every target of ours, fatal with KVX_WERROR.
add_library(kvx_warnings INTERFACE)
target_compile_options(kvx_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# g++ 12 reports false -Wrestrict overlaps inside libstdc++'s string
# concatenation at -O2 (GCC bug 105329); everything else stays fatal.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kvx_warnings INTERFACE -Wno-restrict)
endif()
if(KVX_WERROR)
  target_compile_options(kvx_warnings INTERFACE -Werror)
endif()

# kvx_library(NAME FOLDER DEPENDENCIES...): one static library per folder,
# its sources picked up as they appear. Includes are written from the top
# of the tree ("base/status.h"), which every user of a library gets.
function(kvx_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN} PRIVATE kvx_warnings)
endfunction()

# A program of ours: warnings, the version its --version prints, bin/.
function(kvx_program name)
  add_executable(${name} ${ARGN})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE kvx_warnings)
endfunction()

# The configure's closing summary, also written to kvx-summary.txt for
# make's one-line summary.
function(kvx_summary)
  set(built)
  foreach(p KVX9306FWDL pcimatch kvx9306img kvx9306sim kvx9306)
    if(TARGET ${p})
      list(APPEND built ${p})
    endif()
  endforeach()
  list(JOIN built " " built_text)
  set(text "built: ${built_text}")
  if(KVX_LEFT_OUT)
    list(JOIN KVX_LEFT_OUT ", " out)
    string(APPEND text "; left out: ${out}")
  endif()
  message(STATUS "Summary: ${text}")
  foreach(why ${KVX_LEFT_OUT_WHY})
    message(STATUS "  ${why}")
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/kvx-summary.txt "${text}\n")
  if(KVX_LEFT_OUT_WHY)
    list(JOIN KVX_LEFT_OUT_WHY "\n" whys)
    file(APPEND ${PROJECT_BINARY_DIR}/kvx-summary.txt "${whys}\n")
  endif()
endfunction()
