// SPDX-License-Identifier: GPL-2.0-or-later
// The environment variables of every program, all named KVX_*, read here
// and nowhere else.
#pragma once
#include <cstdint>
#include <string>

enum class KvxVar : uint8_t {
    sim,               // KVX_SIM: the machine file of the simulated machine
    sim_trace,         // KVX_SIM_TRACE: the simulated machine's trace file
    pci_access,        // KVX_PCI_ACCESS: the real back end by name
    sysfs_path,        // KVX_SYSFS_PATH: the sysfs PCI folder (default /sys/bus/pci)
    lock_file,         // KVX_LOCK_FILE: the run lock on real hardware
    run_dir,           // KVX_RUN_DIR: the folder of the mailbox and driver records
    parts_dir,         // KVX_PARTS_DIR: kvx9306's folder of extra flash parts
    state_dir,         // KVX_STATE_DIR: kvx9306's state folder
    allow_test_image,  // KVX_ALLOW_TEST_IMAGE: "1" lets a test image onto a real controller
    sim_bus,           // KVX_SIM_BUS: how the simulated bus decides between workers
    record,            // KVX_RECORD: the file a real back end records the run's configuration accesses to
    test_status_margin_ms,  // KVX_TEST_STATUS_MARGIN_MS: tests only: kvx9306's wait after a status write
    conf_dir,          // KVX_CONF_DIR: kvx9306's configuration folder (default /etc/kvx9306)
};

// The variable's name, "KVX_SIM" and so on.
const char* kvx_var_name(KvxVar var);

// Its value, or nullptr when it is unset or empty.
const char* kvx_env(KvxVar var);

// False, with one line for stderr in `message` (without program name or line
// end), when a variable whose absence means a default of the machine
// (KVX_LOCK_FILE, KVX_RUN_DIR) is set but empty: a script that meant to name
// its own file must not fall back to /run/kvx9306 unawares.
bool kvx_env_none_empty(std::string& message);

// Whether it holds exactly `value`.
bool kvx_env_is(KvxVar var, const char* value);
