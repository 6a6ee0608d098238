# SPDX-License-Identifier: GPL-3.0-or-later
# Sourced by run.sh and bench/process_rollout.sh: one simulated machine of
# the roll-out's fleet, in the current folder's old708.bin terms.

# A ROM file of SIZE bytes holding IMAGE, the rest erased.
rom_with() { # IMAGE SIZE OUT
    cp "$1" "$3"
    head -c $(($2 - $(stat -c %s "$1"))) /dev/zero | tr '\000' '\377' >>"$3"
}

# A machine: a host bridge, two 708-family controllers (01:00.0 holding the
# old image, 02:00.0 blank and running the old version) and a 607-family one.
# EXTRA goes into 02:00.0's section.
machine() { # DIR [EXTRA]
    mkdir -p "$1"
    cat >"$1/machine.ini" <<EOF
[pci 00:00.0]
vendor = 0x8086
device = 0x29c0

[pci 01:00.0]
vendor = 0x1e4c
device = 0x7080
flash_id = c8 40 11
chip_byte = 0x53

[pci 02:00.0]
vendor = 0x1e4c
device = 0x708c
flash_id = c8 40 11
chip_byte = 0x53
fw_version = 21 07 08 70 01 00
${2:-}

[pci 03:00.0]
vendor = 0x1e4c
device = 0x6070
subsystem_vendor = 0x1e4c
subsystem = 0x0001
fw_version = 19 02 18 01 02 03
EOF
    rom_with old708.bin 131072 "$1/01-00-0.rom"
    head -c 131072 /dev/zero | tr '\000' '\377' >"$1/02-00-0.rom"
    cp "$1/02-00-0.rom" "$1/03-00-0.rom"
}
