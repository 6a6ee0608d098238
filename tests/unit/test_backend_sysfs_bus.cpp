// SPDX-License-Identifier: GPL-2.0-or-later
// linux-sysfs on this machine's real PCI bus, checked against lspci.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/pci/host_table.h"
#include "lib/pci/pci_config.h"
#include "platform/hw_backends.h"
#include "platform/platform.h"

namespace {

struct LspciFunction {
    unsigned bus, device, function, vendor, id;
};

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool have_lspci() { return std::system("command -v lspci >/dev/null 2>&1") == 0; }

// `lspci -n -D`, domain 0 only: "0000:00:01.0 ffff: 1af4:1045 (rev 01)".
std::vector<LspciFunction> lspci_functions() {
    std::vector<LspciFunction> list;
    std::istringstream in(capture("lspci -n -D"));
    for (std::string line; std::getline(in, line);) {
        unsigned dom, b, d, f, cls, v, id;
        if (std::sscanf(line.c_str(), "%x:%x:%x.%x %x: %x:%x", &dom, &b, &d, &f, &cls, &v, &id) == 7 && dom == 0)
            list.push_back({b, d, f, v, id});
    }
    return list;
}

// The first 64 bytes as `lspci -x` shows them.
std::vector<unsigned> lspci_bytes(const LspciFunction& fn) {
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "lspci -x -s 0000:%02x:%02x.%x", fn.bus, fn.device, fn.function);
    std::vector<unsigned> bytes;
    std::istringstream in(capture(cmd));
    for (std::string line; std::getline(in, line);) {
        unsigned off;
        int used = 0;
        if (std::sscanf(line.c_str(), "%x:%n", &off, &used) != 1 || off != bytes.size() || line.size() < 4 ||
            line[2] != ':' || line[3] != ' ')
            continue;
        std::istringstream hex(line.substr(static_cast<size_t>(used)));
        for (unsigned v; hex >> std::hex >> v;) bytes.push_back(v);
    }
    return bytes;
}

class SysfsBus : public ::testing::Test {
protected:
    std::vector<LspciFunction> listed;
    void SetUp() override {
        if (!std::filesystem::exists("/sys/bus/pci/devices")) GTEST_SKIP() << "no /sys/bus/pci on this machine";
        if (!have_lspci()) GTEST_SKIP() << "lspci is not installed";
        listed = lspci_functions();
        unsetenv("KVX_SIM");
        unsetenv("KVX_PCI_ACCESS");
        ASSERT_EQ(platform_start("test_backend_sysfs_bus"), 0);
        ASSERT_STREQ(platform_current()->name, "linux-sysfs");
    }
    void TearDown() override {
        platform_finish();
        sysfs_reset();
        platform_install(nullptr);
        host_table_reset();
    }
};

TEST_F(SysfsBus, IdsOfEveryListedFunctionMatchLspci) {
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(sysfs_counts().functions, listed.size());
    for (const LspciFunction& f : listed)
        EXPECT_EQ(pci_read_config_dword({f.bus, f.device, f.function}, 0), f.id << 16 | f.vendor)
            << std::hex << f.bus << ":" << f.device << "." << f.function;
}

TEST_F(SysfsBus, AbsentFunctionReadsAllOnes) {
    std::set<unsigned> present;
    for (const LspciFunction& f : listed) present.insert(f.bus << 8 | f.device << 3 | f.function);
    unsigned slot = 0xFFFF;
    while (present.count(slot)) --slot;
    unsigned b = slot >> 8, d = (slot >> 3) & 0x1F, fn = slot & 7;
    EXPECT_EQ(pci_read_config_dword({b, d, fn}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci_read_config_word({b, d, fn}, 2), 0xFFFFu);
    EXPECT_EQ(pci_read_config_byte({b, d, fn}, 0x93), 0xFFu);
    EXPECT_EQ(sysfs_counts().reads, 0u);
}

TEST_F(SysfsBus, BytesAndWordsAtEveryOffsetMatchLspciHexDump) {
    if (geteuid() != 0) GTEST_SKIP() << "lspci -x shows the header only to root";
    for (const LspciFunction& f : listed) {
        std::vector<unsigned> want = lspci_bytes(f);
        ASSERT_GE(want.size(), 64u);
        // Status and command words can change under a live device; the
        // class, header and ID bytes cannot, so compare all of them.
        for (uint32_t reg = 0; reg < 64; ++reg) {
            if (reg >= 4 && reg < 8) continue;
            EXPECT_EQ(pci_read_config_byte({f.bus, f.device, f.function}, reg), want[reg]) << "byte " << reg;
            if ((reg & 3) <= 2 && !(reg + 1 >= 4 && reg + 1 < 8)) {
                EXPECT_EQ(pci_read_config_word({f.bus, f.device, f.function}, reg), want[reg] | want[reg + 1] << 8)
                    << "word " << reg;
            }
        }
    }
}

TEST_F(SysfsBus, ScanFindsWhatLspciListsWithOneReadPerPresentFunction) {
    int32_t expected = 0;
    for (const LspciFunction& f : listed)
        if (f.vendor == KVX_VENDOR_ID && device_type_of(static_cast<uint16_t>(f.id)) != DEVICE_TYPE_UNSUPPORTED)
            ++expected;
    if (expected > HOST_TABLE_SIZE) expected = HOST_TABLE_SIZE;
    host_table_reset();
    EXPECT_EQ(host_table_scan(), expected);
    if (expected == 0) {
        EXPECT_EQ(sysfs_counts().reads, listed.size());
    }
}

}  // namespace
