// SPDX-License-Identifier: GPL-2.0-or-later
// The state folder: what kvx9306 keeps between runs (the last update of each
// host), and files written into a folder whole or not at all.
#pragma once
#include <string>

namespace companion {

// --state-dir, else KVX_STATE_DIR, else /var/lib/kvx9306; on the simulated
// machine the default is kvx9306-state beside the machine file, so that a
// simulated run never leaves records among the real machine's.
std::string state_folder(const std::string& option);

// Writes `text` to DIR/NAME through a temporary file in DIR, synced and then
// renamed over NAME: a reader sees the old file or the new one, never a part.
// Returns false with `error` set, leaving no temporary file behind.
bool write_file_atomically(const std::string& dir, const std::string& name, const std::string& text,
                           std::string& error);

}  // namespace companion
