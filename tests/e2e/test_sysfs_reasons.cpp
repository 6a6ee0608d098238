// SPDX-License-Identifier: GPL-2.0-or-later
// The linux-sysfs back end names the real cause of a refused write: not
// root, or refused by the kernel although root (lockdown, the platform).
// The kernel's refusals are injected with strace on a fake sysfs folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run.h"

using testsupport::bin;
using testsupport::which;
using testsupport::run;
using testsupport::RunResult;

namespace {


struct ReasonCase {
    const char* name;
    std::string inject;  // strace's error for every pwrite64, or "" for an unprivileged run
    std::string expected_tail;
};

class RefusedWrite : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(RefusedWrite, OneLineWithTheCause) {
    const ReasonCase& c = GetParam();
    if (geteuid() != 0) GTEST_SKIP() << "the cases need root (as root, and switching to another user)";
    std::string tool = which(c.inject.empty() ? "setpriv" : "strace");
    if (tool.empty()) GTEST_SKIP() << (c.inject.empty() ? "setpriv" : "strace") << " is not installed";
    testsupport::TempDir dir;
    std::string config(256, '\0');
    // Vendor 0x1E4C, so the write guard lets the writes through; an unknown
    // device ID keeps the chip-type read (and its reply wait) out of /E.
    config[0] = 0x4c, config[1] = 0x1e, config[2] = 0x34, config[3] = 0x12;
    std::filesystem::create_directories(dir.file("pci/devices/0000:03:00.0"));
    dir.write("pci/devices/0000:03:00.0/config", config);  // 0644, owned by root
    std::vector<std::string> args;
    if (c.inject.empty()) {
        args = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    } else {
        const char* asan = std::getenv("ASAN_OPTIONS");
        args = {"-f", "-o", "/dev/null", "-e", "trace=pwrite64", "-e", "inject=pwrite64:error=" + c.inject,
                "-E", std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"};
    }
    args.insert(args.end(), {bin("KVX9306FWDL"), "/P", "3:0:0", "/E"});
    RunResult r = run(tool, args, dir.path(), {{"KVX_SYSFS_PATH", dir.file("pci")}});
    EXPECT_EQ(r.err, "KVX9306FWDL: linux-sysfs: 03:00.0: " + c.expected_tail + "\n");
    EXPECT_EQ(dir.read("pci/devices/0000:03:00.0/config"), config);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedWrite,
    testing::Values(
        ReasonCase{"NotRoot", "",
                   "config file open read-only, write at offset 0xf8 dropped: Permission denied; not running as "
                   "root, and full configuration access needs root"},
        ReasonCase{"LockdownEperm", "EPERM",
                   "writing config offset 0xf8 failed: Operation not permitted; refused although running as root: "
                   "kernel lockdown or the platform blocks configuration writes"},
        ReasonCase{"PlatformEio", "EIO",
                   "writing config offset 0xf8 failed: Input/output error; refused although running as root: "
                   "kernel lockdown or the platform blocks configuration writes"},
        // Any other error is named as it is, without a guessed cause.
        ReasonCase{"OtherError", "ENOSPC", "writing config offset 0xf8 failed: No space left on device"}),
    [](const testing::TestParamInfo<ReasonCase>& i) { return std::string(i.param.name); });

}  // namespace
