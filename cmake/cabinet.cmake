# SPDX-License-Identifier: GPL-2.0-or-later
# Firmware cabinets (.cab with metainfo and JCat): libgcab for the archive,
# libxml2 for the metainfo, libjcat for the checksums and signatures, GLib
# under all three. KVX_WITH_CAB: AUTO builds them when found, ON requires
# them, OFF leaves them out; kvx9306img then needs nothing but the standard
# library, and both programs say that cabinets were left out.
set(kvx_cab_debs "libgcab-dev libxml2-dev libjcat-dev libglib2.0-dev libssl-dev")
set(KVX_CAB_BUILT OFF)
set(kvx_cab_missing "")
if(NOT KVX_WITH_CAB STREQUAL "OFF")
  if(PkgConfig_FOUND)
    pkg_check_modules(KVX_CAB_DEPS QUIET IMPORTED_TARGET libgcab-1.0 libxml-2.0 jcat gio-2.0 glib-2.0)
  endif()
  if(NOT KVX_CAB_DEPS_FOUND)
    set(kvx_cab_missing "libgcab, libxml2, libjcat or GLib")
  endif()
  if(NOT TARGET kvx_device_ids)
    set(kvx_cab_missing "${kvx_cab_missing} OpenSSL")
  endif()
endif()
kvx_feature(KVX_CAB_BUILT KVX_WITH_CAB "firmware cabinets" "${kvx_cab_missing}" "${kvx_cab_debs}")

file(GLOB kvx_cabinet_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/cabinet/*.cpp)
list(FILTER kvx_cabinet_srcs EXCLUDE REGEX ".*/device_ids\\.cpp$")
if(NOT kvx_cabinet_srcs)
  set(KVX_CAB_BUILT OFF)
endif()
if(KVX_CAB_BUILT)
  add_library(kvx_cabinet STATIC ${kvx_cabinet_srcs})
  # Also linked into kvx9306's cabinet plugin, a shared object.
  set_target_properties(kvx_cabinet kvx_device_ids kvx_image kvx_base PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(kvx_cabinet PUBLIC kvx_device_ids kvx_image PkgConfig::KVX_CAB_DEPS PRIVATE kvx_warnings)
  # GLib's and libjcat's headers are C with casts the warnings would reject.
  target_include_directories(kvx_cabinet SYSTEM PUBLIC ${KVX_CAB_DEPS_INCLUDE_DIRS})
endif()

# Links a program with the cabinet code when it is built, and tells the
# program with KVX_HAVE_CAB whether it was.
function(kvx_cabinet_link target)
  if(KVX_CAB_BUILT)
    target_link_libraries(${target} PRIVATE kvx_cabinet)
    target_compile_definitions(${target} PRIVATE KVX_HAVE_CAB=1)
  else()
    target_compile_definitions(${target} PRIVATE KVX_HAVE_CAB=0)
  endif()
endfunction()

if(TARGET kvx9306img)
  file(GLOB kvx9306img_cab_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/programs/kvx9306img/cab_*.cpp)
  if(KVX_CAB_BUILT AND kvx9306img_cab_srcs)
    target_sources(kvx9306img PRIVATE ${kvx9306img_cab_srcs})
  endif()
  kvx_cabinet_link(kvx9306img)
endif()
