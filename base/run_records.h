// SPDX-License-Identifier: GPL-2.0-or-later
// What a run leaves for the next one (mailbox requests cut in two, kernel
// drivers unbound): the folder, the boot it counts in, the name of a record.
#pragma once
#include <cstdint>
#include <string>

// The records folder: KVX_RUN_DIR, else /run/kvx9306 for root, else "".
std::string run_records_dir();

// This boot's /proc/sys/kernel/random/boot_id, without its line end (read once):
// a record counts only within the boot that wrote it.
std::string run_boot_id();

// FNV-1a of a path: the file name a record of that path gets.
uint64_t record_name_hash(const std::string& s);
