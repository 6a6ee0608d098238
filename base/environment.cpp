// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/environment.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

struct VarName {
    KvxVar var;
    const char* name;
};
constexpr VarName kVars[] = {
    {KvxVar::sim, "KVX_SIM"},
    {KvxVar::sim_trace, "KVX_SIM_TRACE"},
    {KvxVar::pci_access, "KVX_PCI_ACCESS"},
    {KvxVar::sysfs_path, "KVX_SYSFS_PATH"},
    {KvxVar::lock_file, "KVX_LOCK_FILE"},
    {KvxVar::run_dir, "KVX_RUN_DIR"},
    {KvxVar::parts_dir, "KVX_PARTS_DIR"},
    {KvxVar::state_dir, "KVX_STATE_DIR"},
    {KvxVar::allow_test_image, "KVX_ALLOW_TEST_IMAGE"},
    {KvxVar::sim_bus, "KVX_SIM_BUS"},
    {KvxVar::record, "KVX_RECORD"},
    {KvxVar::test_status_margin_ms, "KVX_TEST_STATUS_MARGIN_MS"},
    {KvxVar::conf_dir, "KVX_CONF_DIR"},
};
constexpr bool names_every_var() {
    for (size_t i = 0; i < std::size(kVars); ++i)
        if (kVars[i].var != static_cast<KvxVar>(i)) return false;
    return std::size(kVars) == static_cast<size_t>(KvxVar::conf_dir) + 1;
}
static_assert(names_every_var(), "one row per variable, in order");

}  // namespace

const char* kvx_var_name(KvxVar var) { return kVars[static_cast<size_t>(var)].name; }

const char* kvx_env(KvxVar var) {
    // Read afresh each time: tests change the environment between runs.
    const char* value = std::getenv(kvx_var_name(var));
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

bool kvx_env_none_empty(std::string& message) {
    for (KvxVar var : {KvxVar::lock_file, KvxVar::run_dir}) {
        const char* value = std::getenv(kvx_var_name(var));
        if (value != nullptr && value[0] == '\0') {
            message = std::string(kvx_var_name(var)) + " is set but empty: name " +
                      (var == KvxVar::lock_file ? "a lock file" : "a folder") + ", or unset it for the default";
            return false;
        }
    }
    return true;
}

bool kvx_env_is(KvxVar var, const char* value) {
    const char* set = kvx_env(var);
    return set != nullptr && std::strcmp(set, value) == 0;
}
