#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what the tests need and a fresh machine may lack (Debian packages).
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/gmock/gmock.h ] || need="$need libgmock-dev"
command -v lspci >/dev/null 2>&1 || need="$need pciutils"
command -v tmux >/dev/null 2>&1 || need="$need tmux"
command -v setpriv >/dev/null 2>&1 || need="$need util-linux"
# kvx9306: its JSON document and its command line.
[ -f /usr/include/nlohmann/json.hpp ] || need="$need nlohmann-json3-dev"
[ -f /usr/include/CLI/CLI.hpp ] || need="$need libcli11-dev"
# kvx9306: fwupd's GUIDs (SHA-1) and digests.
[ -f /usr/include/openssl/evp.h ] || need="$need libssl-dev"
# Firmware cabinets: libgcab, libxml2, libjcat and GLib to build them; gcab,
# appstream-util and fwupdtool judge the cabinets in the tests.
[ -f /usr/include/libgcab-1.0/libgcab.h ] || need="$need libgcab-dev"
[ -f /usr/include/libxml2/libxml/parser.h ] || need="$need libxml2-dev"
[ -d /usr/include/libjcat-1 ] || need="$need libjcat-dev"
[ -f /usr/include/glib-2.0/glib.h ] || need="$need libglib2.0-dev"
command -v gcab >/dev/null 2>&1 || need="$need gcab"
command -v appstream-util >/dev/null 2>&1 || need="$need appstream-util"
command -v fwupdtool >/dev/null 2>&1 || [ -x /usr/libexec/fwupd/fwupdtool ] || need="$need fwupd"
# Counts the system calls of a bus scan in the back-end tests.
command -v strace >/dev/null 2>&1 || need="$need strace"
# The man page tests render every page with man (groff's tbl for tables).
command -v man >/dev/null 2>&1 || need="$need man-db"
command -v tbl >/dev/null 2>&1 || need="$need groff-base"
# The sysfs twin (kvx9306sim mount): libfuse3 to build it, fusermount3 to mount it.
command -v pkg-config >/dev/null 2>&1 || need="$need pkg-config"
[ -f /usr/include/fuse3/fuse.h ] || need="$need libfuse3-dev"
command -v fusermount3 >/dev/null 2>&1 || need="$need fuse3"
if [ -n "$need" ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages:$need (run as root, or install them)" >&2
        exit 1
    fi
    echo "installing:$need"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi
