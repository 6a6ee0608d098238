// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's cabinet plugin: the cabinet library behind one exported table.
#include "programs/kvx9306/image/cab_plugin.h"

namespace {

const companion::CabPlugin table{KVX_VERSION, sizeof(cab::Loaded), sizeof(cab::Metadata), cab::cab_file_read,
                                 cab::cab_load, cab::metadata_read};

}  // namespace

extern "C" __attribute__((visibility("default"))) const companion::CabPlugin* kvx9306_cabinet_plugin() {
    return &table;
}
