// SPDX-License-Identifier: GPL-2.0-or-later
// The state folder: what kvx9306 keeps between runs (the last update of each
// host), and files written into a folder whole or not at all.
#pragma once
#include <string>

#include "base/owned_folder.h"

namespace companion {

// --state-dir, else KVX_STATE_DIR, else /var/lib/kvx9306; on the simulated
// machine the default is kvx9306-state beside the machine file, so that a
// simulated run never leaves records among the real machine's.
std::string state_folder(const std::string& option);

// The folder `name` (journal, last-update) of the state folder, each opened
// once and judged by its descriptor: this user's or root's, writable by
// nobody else, and no folder above them another user may change. `make`
// makes what is missing (mode 0755). `missing`: there is none yet.
FolderFound state_subfolder(const std::string& state_dir, const char* name, bool make, OwnedFolder& out,
                            std::string& message);

// Writes `text` to DIR/NAME through a temporary file in DIR, synced and then
// renamed over NAME: a reader sees the old file or the new one, never a part.
// Returns false with `error` set, leaving no temporary file behind.
bool write_file_atomically(const std::string& dir, const std::string& name, const std::string& text,
                           std::string& error);

}  // namespace companion
