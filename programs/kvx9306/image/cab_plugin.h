// SPDX-License-Identifier: GPL-2.0-or-later
// The cabinet code (libgcab, libjcat, libxml2 and GLib under them) lives in
// a plugin that kvx9306 loads only when a cabinet is involved, so that its
// other commands start without loading some thirty shared libraries.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "lib/cabinet/cabinet.h"
#include "lib/cabinet/metadata.h"

namespace companion {

// The plugin's table. Both sides are built from one tree; a plugin of
// another build (version or layout) is refused rather than called.
struct CabPlugin {
    const char* version;  // KVX_VERSION of the plugin's build
    size_t loaded_size;   // sizeof(cab::Loaded) there
    size_t metadata_size;  // sizeof(cab::Metadata) there
    bool (*file_read)(const std::string& path, std::vector<uint8_t>& out, std::string& error);
    bool (*load)(std::span<const uint8_t> archive, const std::string& trust_dir, cab::Loaded& out,
                 std::string& error);
    bool (*metadata_read)(const std::string& path, const std::string& trust_dir, cab::Metadata& out,
                          std::string& folder, std::string& error);
};

// The C name the plugin exports its table under.
inline constexpr const char* CAB_PLUGIN_ENTRY = "kvx9306_cabinet_plugin";
// The plugin's file, relative to the folder of the running program: bin/
// and lib/kvx9306/ side by side, in the build tree as where it is installed.
inline constexpr const char* CAB_PLUGIN_PATH = "../lib/kvx9306/cabinet.so";

// The plugin, loaded on the first call; null with `error` naming the file
// and why it cannot be used.
const CabPlugin* cab_plugin(std::string& error);

}  // namespace companion

extern "C" const companion::CabPlugin* kvx9306_cabinet_plugin();
