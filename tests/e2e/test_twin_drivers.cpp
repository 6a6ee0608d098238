// SPDX-License-Identifier: GPL-2.0-or-later
// Driver unbinding and binding of the real back end, on a sysfs twin whose
// controller has a `driver` key: the link goes while the run holds the
// controller and comes back when the run lets it go.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/drivers.h"
#include "platform/platform.h"
#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace {

using testsupport::TempDir;
using testsupport::Twin;

const std::string kMachine =
    "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\ndriver = bridge_drv\n"
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\ndriver = xhci_hcd\n"
    "[pci 04:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\n";

TEST(TwinDrivers, ClaimUnbindsTheControllerAndReleaseBindsItAgain) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    TempDir dir;
    dir.write("machine.ini", kMachine);
    Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    const std::string link = dir.file("sys/devices/0000:03:00.0/driver");
    ASSERT_TRUE(std::filesystem::is_symlink(link));

    unsetenv("KVX_SIM");
    unsetenv("KVX_PCI_ACCESS");
    setenv("KVX_SYSFS_PATH", dir.file("sys").c_str(), 1);
    ASSERT_EQ(platform_start("test_twin_drivers"), 0);
    EXPECT_EQ(driver_claim({3, 0, 0}), DriverClaimStatus::UNBOUND);
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.file("sys/drivers/xhci_hcd/0000:03:00.0"))));
    EXPECT_EQ(driver_claim({3, 0, 0}), DriverClaimStatus::UNBOUND);  // once per run
    EXPECT_EQ(driver_claim({4, 0, 0}), DriverClaimStatus::NO_DRIVER);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("sys/devices/0000:00:00.0/driver")));  // not claimed

    drivers_release_all();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), "../../drivers/xhci_hcd");
    drivers_release_all();  // each only once
    platform_finish();
    unsetenv("KVX_SYSFS_PATH");
    EXPECT_EQ(twin.stop(), 0);
    // After the line that says what is served where.
    const std::string err = twin.err();
    ASSERT_EQ(err.rfind("kvx9306sim: serving ", 0), 0u) << err;
    EXPECT_EQ(err.substr(err.find('\n') + 1),
              "kvx9306sim: 0000:03:00.0 unbound from xhci_hcd\nkvx9306sim: 0000:03:00.0 bound to xhci_hcd\n");
}

}  // namespace
