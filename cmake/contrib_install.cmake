# SPDX-License-Identifier: GPL-2.0-or-later
# The Ansible collection and the systemd units, for cmake/install.cmake.
#
# The collection goes where Ansible looks without configuration for PREFIX
# /usr (DATADIR/ansible/collections/ansible_collections/kvx/kvx9306); its
# tests stay in the source tree. The units go to systemd's folder for the
# prefix (/lib/systemd/system on Debian for /usr, PREFIX/lib/systemd/system
# otherwise), installed but not enabled.

set(kvx_collection_src ${CMAKE_SOURCE_DIR}/contrib/ansible)
set(kvx_collection_dir ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/kvx/kvx9306)
file(GLOB_RECURSE kvx_collection_files RELATIVE ${kvx_collection_src} CONFIGURE_DEPENDS
  ${kvx_collection_src}/*)
list(FILTER kvx_collection_files EXCLUDE REGEX "^(tests/|\\.ansible-lint$)|__pycache__|\\.pyc$|\\.tar\\.gz$")

set(kvx_systemd_default lib/systemd/system)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(kvx_systemd_pc systemd systemdsystemunitdir)
  endif()
  if(kvx_systemd_pc)
    set(kvx_systemd_default ${kvx_systemd_pc})
  else()
    set(kvx_systemd_default /lib/systemd/system)
  endif()
endif()
set(KVX_SYSTEMD_UNIT_DIR "" CACHE PATH "Folder for the systemd units (default: systemd's for the prefix)")
set(kvx_unit_dir ${kvx_systemd_default})
if(KVX_SYSTEMD_UNIT_DIR)
  set(kvx_unit_dir ${KVX_SYSTEMD_UNIT_DIR})
endif()
set(KVX_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/contrib/systemd/kvx9306-metrics.service.in
  ${CMAKE_BINARY_DIR}/systemd/kvx9306-metrics.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/contrib/systemd/kvx9306-resume.service.in
  ${CMAKE_BINARY_DIR}/systemd/kvx9306-resume.service @ONLY)

# Every folder these installs may create, for make uninstall.
set(kvx_contrib_install_dirs ${kvx_collection_dir})
foreach(f ${kvx_collection_files})
  get_filename_component(d ${f} DIRECTORY)
  if(d)
    list(APPEND kvx_contrib_install_dirs ${kvx_collection_dir}/${d})
  endif()
endforeach()
if(TARGET kvx9306)
  list(APPEND kvx_contrib_install_dirs ${kvx_unit_dir})
endif()
list(REMOVE_DUPLICATES kvx_contrib_install_dirs)

function(kvx_install_contrib)
  foreach(f ${kvx_collection_files})
    get_filename_component(d ${f} DIRECTORY)
    install(FILES ${kvx_collection_src}/${f} DESTINATION ${kvx_collection_dir}/${d})
  endforeach()
  if(TARGET kvx9306)
    install(FILES ${CMAKE_BINARY_DIR}/systemd/kvx9306-metrics.service
                  ${CMAKE_SOURCE_DIR}/contrib/systemd/kvx9306-metrics.timer
                  ${CMAKE_BINARY_DIR}/systemd/kvx9306-resume.service
            DESTINATION ${kvx_unit_dir})
  endif()
endfunction()

# The collection's tarball, as Ansible Galaxy takes it: cmake --build BUILD
# --target ansible-collection (needs ansible-galaxy).
find_program(KVX_ANSIBLE_GALAXY ansible-galaxy)
if(KVX_ANSIBLE_GALAXY)
  add_custom_target(ansible-collection
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/ansible
    COMMAND ${KVX_ANSIBLE_GALAXY} collection build --force --output-path ${CMAKE_BINARY_DIR}/ansible
            ${kvx_collection_src}
    COMMENT "Ansible collection kvx.kvx9306 tarball in ${CMAKE_BINARY_DIR}/ansible")
endif()
