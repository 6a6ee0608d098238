# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the 128 KB update benchmarks: in the current folder, fw.bin (a
# 708-family image whose code body fills the 128 KB section; version byte 3
# is 0x50, which fits a chip whose chip-type byte is not 0x53), blank.rom
# (an erased 128 KB chip) and machine.ini (one 708 host on it, ROM kvx.rom).
# Needs $bin, the folder holding kvx9306img.
"$bin/kvx9306img" build --family 708 --version 200115500102 --code-size 131000 --pad 131072 -o fw.bin >/dev/null
head -c 131072 /dev/zero | tr '\0' '\377' >blank.rom
cat >machine.ini <<'INI'
[pci 05:00.0]
vendor = 0x1e4c
device = 0x7080
flash_id = c2 20 11      ; MX25L1005/1006E, 128 KB, 4 KB sectors
flash_size = 128K
rom = kvx.rom
INI
