// SPDX-License-Identifier: GPL-2.0-or-later
// Kernel drivers bound to a controller: a function the kernel's xHCI driver
// drives must not be reset under it, so it is unbound before the ROM work
// and bound again when the run ends, however it ends.
#pragma once
#include <cstdint>
#include <string>

#include "platform/platform.h"

enum class DriverClaimStatus {
    NO_DRIVER,  // no driver bound (or not the linux-sysfs back end): nothing to do
    UNBOUND,    // unbound now or earlier in this run; bound again at the end
    FAILED,     // bound and could not be unbound: the host must not be touched
};

// On linux-sysfs, for a function of vendor 0x1E4C (any other keeps its
// driver: nothing is written to it anyway): when devices/0000:BB:DD.F/driver
// under the sysfs PCI folder is a link, writes the function's name to drivers/NAME/unbind and
// says so on stderr; a failure says why on stderr. The first unbind
// registers the rebinding with atexit. Other back ends: NO_DRIVER.
DriverClaimStatus driver_claim(const PciAddr& at);

// The kernel driver bound to `name` (0000:BB:DD.F) under the sysfs PCI folder
// `root`: 0 with its name in *driver, ENOENT or EINVAL when none is bound,
// another errno when the link cannot be read.
int read_bound_driver(const std::string& root, const char* name, std::string* driver);

// Binds every function unbound by driver_claim again (drivers/NAME/bind),
// last unbound first, one stderr line each; each only once. Safe to call
// from a signal handler and more than once.
void drivers_release_all();

// A claim leaves a record of what it unbound in the records folder
// (run_records_dir()) until the driver is bound again, so that a run cut off
// (SIGKILL) is mended by the next: on linux-sysfs, takes over every record of
// this boot and this sysfs folder whose function is still unbound, as a
// claim of this run (bound again when it ends, said on stderr); removes the
// records that no longer matter.
void drivers_adopt_left();

// Forgets the claims without binding (tests).
void drivers_forget();
