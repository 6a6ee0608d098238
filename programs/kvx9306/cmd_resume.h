// SPDX-License-Identifier: GPL-2.0-or-later
// resume: finishes every journaled update (or writes its backup back);
// restore: writes a backup back to the device it came from.
#pragma once
#include "programs/kvx9306/commands.h"

namespace companion {

// Both check everything (journal entries, side files, images, backups,
// devices) before the first write: a file that does not parse or whose
// checksum fails ends the run with EXIT_USAGE, a device that is not there
// with EXIT_NO_DEVICE, nothing written.
int run_resume(const Options& o, const std::vector<std::string>& devices, Report& r);
int run_restore(const Options& o, Report& r);

// Makes the whole part equal to `target_of(current ROM)`: the blocks that
// differ are erased and programmed (differential write), then the whole part
// is read back and compared byte for byte. `image` non-empty: the target is
// what a full update with it leaves; else `backup` (the whole part).
kvx_status write_whole_part(const Target& t, std::span<const uint8_t> image, std::span<const uint8_t> backup,
                            std::string& why);

}  // namespace companion
