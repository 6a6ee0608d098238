// SPDX-License-Identifier: GPL-2.0-or-later
// KVX9306FWDL on this machine's real PCI bus: linux-sysfs (as root and as
// an unprivileged user), intel-conf1 and unknown access methods.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include "lib/pci/host_table.h"
#include "tests/support/run.h"

using testsupport::bin;
using testsupport::which;
using testsupport::run;
using testsupport::RunResult;

namespace {

const std::string kTitle = "\nKVX9306Firmware Update Tool V1.2.3.3\n\n";

struct Listed {
    unsigned bus, device, function, vendor, id;
};

bool have(const char* tool) { return !which(tool).empty(); }

std::vector<Listed> lspci_functions() {
    std::vector<Listed> list;
    FILE* p = popen("lspci -n -D", "r");
    if (!p) return list;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        unsigned dom, b, d, f, cls, v, id;
        if (std::sscanf(line, "%x:%x:%x.%x %x: %x:%x", &dom, &b, &d, &f, &cls, &v, &id) == 7 && dom == 0)
            list.push_back({b, d, f, v, id});
    }
    pclose(p);
    return list;
}

std::string hex(unsigned v) {
    char s[16];
    std::snprintf(s, sizeof s, "%x", v);
    return s;
}

std::string bdf(const Listed& f) {
    char s[16];
    std::snprintf(s, sizeof s, "%02x:%02x.%x", f.bus, f.device, f.function);
    return s;
}

// An unprivileged run of KVX9306FWDL.
RunResult run_as_nobody(const std::vector<std::string>& args) {
    std::vector<std::string> a{"--reuid=65534", "--regid=65534", "--clear-groups", bin("KVX9306FWDL")};
    a.insert(a.end(), args.begin(), args.end());
    return run(which("setpriv"), a, "/");
}

class RealBus : public ::testing::Test {
protected:
    std::vector<Listed> listed;
    unsigned controllers = 0;  // what the host scan must find here
    void SetUp() override {
        if (!std::filesystem::exists("/sys/bus/pci/devices")) GTEST_SKIP() << "no /sys/bus/pci on this machine";
        if (!have("lspci")) GTEST_SKIP() << "lspci is not installed";
        listed = lspci_functions();
        for (const Listed& f : listed)
            if (f.vendor == KVX_VENDOR_ID && device_type_of(static_cast<uint16_t>(f.id)) != DEVICE_TYPE_UNSUPPORTED)
                ++controllers;
        if (controllers > HOST_TABLE_SIZE) controllers = HOST_TABLE_SIZE;
    }
};

TEST_F(RealBus, HostCountCheckThroughLinuxSysfs) {
    for (const char* method : {"", "linux-sysfs", "-"}) {
        std::map<std::string, std::string> env;
        if (std::string(method) != "-") env["KVX_PCI_ACCESS"] = method;
        SCOPED_TRACE(std::string("KVX_PCI_ACCESS=") + method);

        RunResult pass = run("KVX9306FWDL", {"/L", hex(controllers)}, "/", env);
        EXPECT_EQ(pass.status, 0);
        EXPECT_EQ(pass.out, kTitle);
        EXPECT_EQ(pass.err, "");

        RunResult miss = run("KVX9306FWDL", {"/L", hex(controllers + 1)}, "/", env);
        EXPECT_EQ(miss.status, 253);
        EXPECT_EQ(miss.out, kTitle + "Error, found hosts number[" + std::to_string(controllers) +
                                "] is dismatch your limitation[" + std::to_string(controllers + 1) + "]\n");
        EXPECT_EQ(miss.err, "");
    }
}

// Counted by strace, outside the program: the full scan opens and reads
// each present function's config file, and touches nothing for the
// 65,536 - n absent ones. The same for root and for other users.
TEST_F(RealBus, FullScanMakesSystemCallsOnlyForPresentFunctions) {
    if (!have("strace")) GTEST_SKIP() << "strace is not installed";
    if (controllers != 0) GTEST_SKIP() << "controllers here make the scan do more than probe";
    testsupport::TempDir dir;
    // LeakSanitizer cannot run under ptrace; the sanitizer build keeps its other checks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    RunResult r = run(which("strace"), {"-f", "-y", "-e", "trace=openat,open,pread64,pwrite64,read", "-o",
                                        dir.file("trace"), "-E", asan_options, bin("KVX9306FWDL"), "/L", "0"},
                      "/");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(dir.read("trace"));
    size_t opens = 0, preads = 0, other = 0;
    for (std::string line; std::getline(in, line);) {
        bool config = line.find("/config") != std::string::npos;
        if (!config) continue;
        // An unprivileged run first tries read-write and is refused; only
        // the opens that succeed hold a file.
        if (line.find("openat(") != std::string::npos || line.find("open(") != std::string::npos) {
            if (line.find(" = -1 ") == std::string::npos) ++opens;
        }
        else if (line.find("pread64(") != std::string::npos)
            ++preads;
        else
            ++other;
    }
    EXPECT_EQ(opens, listed.size());
    // Offset 0 is read once per function and kept for the run, however many
    // device IDs the scan tries.
    EXPECT_EQ(preads, listed.size());
    EXPECT_EQ(other, 0u);
}

// Config bytes 0xE0-0xFF (the mailbox) of a listed function, as root.
std::string mailbox_bytes(const Listed& f) {
    char path[96];
    std::snprintf(path, sizeof path, "/sys/bus/pci/devices/0000:%s/config", bdf(f).c_str());
    std::string bytes(0x20, '\0');
    FILE* in = std::fopen(path, "rb");
    if (!in) return "";
    bool ok = std::fseek(in, 0xE0, SEEK_SET) == 0 && std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
    std::fclose(in);
    return ok ? bytes : "";
}

const std::vector<std::vector<std::string>> kEveryCommand = {{"/E"}, {"/D"},       {"/B"}, {"/C"},
                                                             {"/A"}, {"/U", "fw.bin"}, {"/F"}};

// Every command, aimed with /P at each function of this machine that is not
// a controller, and once over the whole bus: strace sees no pwrite64 at all.
// strace also makes every pwrite64 fail, so a guard that let one through
// would be caught without reaching the device.
TEST_F(RealBus, NoWriteReachesAFunctionThatIsNotAController) {
    if (geteuid() != 0) GTEST_SKIP() << "config writes need root; without it none can happen anyway";
    if (!have("strace")) GTEST_SKIP() << "strace is not installed";
    testsupport::TempDir dir;
    dir.write("fw.bin", std::string(0x2000, '\x5a'));
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    // Over the whole bus only where it holds no controller of ours.
    std::vector<std::vector<std::string>> runs;
    if (controllers == 0) runs = kEveryCommand;
    size_t aimed = 0;
    for (const Listed& f : listed) {
        if (f.vendor == KVX_VENDOR_ID) continue;
        // A busy bit there would cost the mailbox's 21-second wait before its first write.
        std::string mbox = mailbox_bytes(f);
        if (mbox.empty() || (mbox[0] & 0x02) != 0) continue;
        ++aimed;
        for (const auto& cmd : kEveryCommand) {
            std::vector<std::string> args{"/P", hex(f.bus) + ":" + hex(f.device) + ":" + hex(f.function)};
            args.insert(args.end(), cmd.begin(), cmd.end());
            runs.push_back(args);
        }
    }
    if (aimed == 0) GTEST_SKIP() << "no function here that is not a controller and has an idle byte 0xE0";
    for (const auto& args : runs) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> a{"-f", "-y", "-e", "trace=pwrite64,pwritev,pwritev2", "-e",
                                   "inject=pwrite64:error=EPERM", "-o", dir.file("trace"), "-E", asan_options,
                                   bin("KVX9306FWDL")};
        a.insert(a.end(), args.begin(), args.end());
        RunResult r = run(which("strace"), a, dir.path());
        std::string trace = dir.read("trace");
        EXPECT_EQ(trace.find("pwrite"), std::string::npos) << trace;
        if (args[0] == "/P" && args[2] != "/U") {
            EXPECT_NE(r.err.find(": its vendor ID is 0x"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.status, 0);
    }
}

TEST_F(RealBus, UnprivilegedUserGetsOneLineNamingTheFunctionAndRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    if (!have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    ASSERT_FALSE(listed.empty());
    const Listed& f = listed.front();

    // The scan reads only the first 64 bytes, which every user may read.
    RunResult scan = run_as_nobody({"/L", hex(controllers)});
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.out, kTitle);
    EXPECT_EQ(scan.err, "");

    // /D reads the link byte at 0x92 first: beyond what the user may read.
    RunResult d = run_as_nobody({"/P", hex(f.bus) + ":" + hex(f.device) + ":" + hex(f.function), "/D"});
    EXPECT_EQ(d.err, "KVX9306FWDL: linux-sysfs: " + bdf(f) +
                         ": reading config offset 0x92 gave 0 of 1 bytes; not running as root, and full configuration "
                         "access needs root\n");
    // Refused reads come back as all ones, and the command's own failure path follows.
    EXPECT_NE(d.out.find("\r\nunkonwnunkonwn\r\n"), std::string::npos) << d.out;
    EXPECT_NE(d.status, 0);
    EXPECT_NE(d.status, 2);
}

TEST(IntelConf1, WithoutPortAccessOneLineAndExitTwo) {
#if defined(__x86_64__) || defined(__i386__)
    errno = 0;
    bool have_ports = iopl(3) == 0;
    std::string iopl_reason = std::strerror(errno);
    errno = 0;
    if (!have_ports) have_ports = ioperm(0xCF8, 8, 1) == 0;
    std::string ioperm_reason = std::strerror(errno);
    RunResult r = run("KVX9306FWDL", {"/L", "0"}, "/", {{"KVX_PCI_ACCESS", "intel-conf1"}});
    if (have_ports) {
        // Port access works here: the scan runs on the real ports.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind(kTitle, 0), 0u);
        return;
    }
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "KVX9306FWDL: intel-conf1: no port access (iopl: " + iopl_reason + "; ioperm: " +
                         ioperm_reason + "); needs root and a kernel with port I/O\n");
#else
    RunResult r = run("KVX9306FWDL", {"/L", "0"}, "/", {{"KVX_PCI_ACCESS", "intel-conf1"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "KVX9306FWDL: intel-conf1: port I/O exists only on x86 machines; use linux-sysfs\n");
#endif
}

// Real port I/O with /P on a function that is not a controller: its
// mailbox bytes stay as they were and the guard says why once.
TEST(IntelConf1, WriteGuardKeepsAForeignFunctionUnchanged) {
#if defined(__x86_64__) || defined(__i386__)
    if (geteuid() != 0 || iopl(3) != 0) GTEST_SKIP() << "no port access here (needs root and a kernel with port I/O)";
    if (!have("lspci")) GTEST_SKIP() << "lspci is not installed";
    // Not a bridge, a network or a storage function: nothing this machine leans on.
    const Listed* target = nullptr;
    std::vector<Listed> all = lspci_functions();
    FILE* p = popen("lspci -n -D", "r");
    char line[512];
    while (p && std::fgets(line, sizeof line, p)) {
        unsigned dom, b, d, f, cls, v, id;
        if (std::sscanf(line, "%x:%x:%x.%x %x: %x:%x", &dom, &b, &d, &f, &cls, &v, &id) != 7 || dom != 0) continue;
        unsigned base = cls >> 8;
        if (v == KVX_VENDOR_ID || base == 0x01 || base == 0x02 || base == 0x06) continue;
        for (const Listed& l : all)
            if (l.bus == b && l.device == d && l.function == f && !target) target = &l;
    }
    if (p) pclose(p);
    if (!target) GTEST_SKIP() << "no function here that is safe to aim at";
    std::string before = mailbox_bytes(*target);
    ASSERT_FALSE(before.empty());
    if ((before[0] & 0x02) != 0) GTEST_SKIP() << "busy bit set at 0xE0: the mailbox would wait 21 seconds";
    RunResult r = run("KVX9306FWDL", {"/P", hex(target->bus) + ":" + hex(target->device) + ":" + hex(target->function), "/E"},
                      "/", {{"KVX_PCI_ACCESS", "intel-conf1"}});
    EXPECT_EQ(mailbox_bytes(*target), before);
    char vendor[8];
    std::snprintf(vendor, sizeof vendor, "%04x", target->vendor);
    EXPECT_EQ(r.err, "KVX9306FWDL: intel-conf1: " + bdf(*target) + ": its vendor ID is 0x" + vendor +
                         ", not 0x1e4c; it is not a supported controller, so its configuration writes are dropped\n");
    EXPECT_EQ(r.status, 255);
#else
    GTEST_SKIP() << "port I/O exists only on x86 machines";
#endif
}

TEST(IntelConf1, UnprivilegedUserIsRefusedWithOneLine) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    if (!have("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    RunResult r = run(which("setpriv"), {"--reuid=65534", "--regid=65534", "--clear-groups", bin("KVX9306FWDL"), "/L", "0"},
                      "/", {{"KVX_PCI_ACCESS", "intel-conf1"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("KVX9306FWDL: intel-conf1: no port access (iopl: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(AccessMethod, UnknownNamesAreRefusedBeforeAnyOutput) {
    for (const char* method : {"bogus", "LINUX-SYSFS", "intel-conf2", "linux-sysfs ", "linux-proc"}) {
        SCOPED_TRACE(method);
        RunResult r = run("KVX9306FWDL", {"/L", "0"}, "/", {{"KVX_PCI_ACCESS", method}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("KVX9306FWDL: KVX_PCI_ACCESS: unknown access method '") + method +
                             "' (use linux-sysfs or intel-conf1)\n");
    }
}

}  // namespace
