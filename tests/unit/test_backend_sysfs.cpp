// SPDX-License-Identifier: GPL-2.0-or-later
// The linux-sysfs back end over a fake devices folder: address decoding,
// one system call per data access, none for absent functions, failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/pci/host_table.h"
#include "lib/pci/pci_config.h"
#include "platform/backends.h"
#include "platform/hw_backends.h"
#include "platform/platform.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

// Config bytes of a function: its IDs, then a pattern that differs per offset.
std::string config_bytes(uint16_t vendor, uint16_t device, size_t size, uint8_t seed) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    b[0] = static_cast<char>(vendor & 0xFF);
    b[1] = static_cast<char>(vendor >> 8);
    b[2] = static_cast<char>(device & 0xFF);
    b[3] = static_cast<char>(device >> 8);
    return b;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SysfsFake : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    void add(const std::string& name, const std::string& bytes) {
        fs::create_directories(dir.file(name));
        std::ofstream(dir.file(name + "/config"), std::ios::binary) << bytes;
    }
    std::string config(const std::string& name) { return read_file(dir.file(name + "/config")); }
    void start() {
        const PlatformOps* ops = backend_sysfs_start_at("test", dir.path().c_str());
        ASSERT_NE(ops, nullptr);
        EXPECT_STREQ(ops->name, "linux-sysfs");
        platform_install(ops);
    }
    void TearDown() override {
        sysfs_reset();
        platform_install(nullptr);
    }
    // A refusal (a short read among them) names root as the cause only
    // when the test does not run as root.
    std::string line(const std::string& rest, bool refusal) {
        std::string cause = refusal && geteuid() != 0 ? "; not running as root, and full configuration access needs root" : "";
        return std::string(platform_program()) + ": linux-sysfs: " + rest + cause + "\n";
    }
};

TEST_F(SysfsFake, EveryWidthReadsTheAddressedBytesWithOnePread) {
    std::string bytes = config_bytes(0x8086, 0x1234, 256, 3);
    add("0000:03:1c.5", bytes);
    start();
    auto at = [&](uint32_t off) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[off])); };
    uint64_t accesses = 0, kept = 0;
    for (uint32_t reg = 0; reg < 256; ++reg) {
        // Once the ID dword at 0 was read, offsets 0-3 come from it: the
        // byte and word at 1, 2 and 3 here.
        kept += reg == 1 ? 2 : reg == 2 ? 2 : reg == 3 ? 1 : 0;
        ASSERT_EQ(pci_read_config_byte({3, 0x1c, 5}, reg), at(reg)) << "byte " << reg;
        ++accesses;
        if ((reg & 3) <= 2) {
            ASSERT_EQ(pci_read_config_word({3, 0x1c, 5}, reg), at(reg) | at(reg + 1) << 8) << "word " << reg;
            ++accesses;
        }
        if ((reg & 3) == 0) {
            uint32_t want = at(reg) | at(reg + 1) << 8 | at(reg + 2) << 16 | at(reg + 3) << 24;
            ASSERT_EQ(pci_read_config_dword({3, 0x1c, 5}, reg), want) << "dword " << reg;
            ++accesses;
        }
    }
    SysfsCounts c = sysfs_counts();
    EXPECT_EQ(c.reads, accesses - kept);
    EXPECT_EQ(kept, 5u);
    EXPECT_EQ(c.opens, 1u);
    EXPECT_EQ(c.failures_reported, 0u);
}

TEST_F(SysfsFake, AbsentFunctionsDisabledAddressAndOtherPortsReadAllOnesWithoutSystemCalls) {
    add("0000:00:00.0", config_bytes(0x8086, 0x0d57, 256, 1));
    add("0001:02:00.0", config_bytes(0x1e4c, 0x7080, 256, 2));  // another domain
    fs::create_directories(dir.file("not-a-function"));
    start();
    EXPECT_EQ(sysfs_counts().functions, 1u);
    EXPECT_EQ(pci_read_config_dword({2, 0, 0}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci_read_config_word({0, 0, 1}, 2), 0xFFFFu);
    EXPECT_EQ(pci_read_config_byte({0xFF, 0x1F, 7}, 0x93), 0xFFu);
    // Enable bit clear: no configuration cycle.
    plat_out32(PORT_CONFIG_ADDRESS, pci_config_address({0, 0, 0}, 0) & 0x7FFFFFFFu);
    EXPECT_EQ(plat_in32(PORT_CONFIG_DATA), 0xFFFFFFFFu);
    // The address port reads back the latched address.
    plat_out32(PORT_CONFIG_ADDRESS, 0x80000010u);
    EXPECT_EQ(plat_in32(PORT_CONFIG_ADDRESS), 0x80000010u);
    EXPECT_EQ(sysfs_counts().reads, 0u);
    EXPECT_EQ(sysfs_counts().opens, 0u);
    EXPECT_EQ(pci_read_config_dword({0, 0, 0}, 0), 0x0d578086u);
}

TEST_F(SysfsFake, FullScanReadsEachPresentFunctionsIdOnceForTheRun) {
    add("0000:00:00.0", config_bytes(0x8086, 0x0d57, 256, 1));
    add("0000:03:00.1", config_bytes(0x1e4c, 0x7080, 256, 2));
    add("0000:05:00.0", config_bytes(0x1e4c, 0x6070, 256, 3));
    add("0000:fe:1f.7", config_bytes(0x1e4c, 0x708c, 4096, 4));
    start();
    host_table_reset();
    ASSERT_EQ(host_table_scan(), 3);
    const auto& e = g_host_table.entries;
    EXPECT_EQ((std::array<int32_t, 3>{e[0].bus, e[0].device, e[0].function}), (std::array<int32_t, 3>{5, 0, 0}));
    EXPECT_EQ((std::array<int32_t, 3>{e[1].bus, e[1].device, e[1].function}), (std::array<int32_t, 3>{3, 0, 1}));
    EXPECT_EQ((std::array<int32_t, 3>{e[2].bus, e[2].device, e[2].function}),
              (std::array<int32_t, 3>{0xfe, 0x1f, 7}));
    SysfsCounts c = sysfs_counts();
    EXPECT_EQ(c.listings, 1u);
    EXPECT_EQ(c.opens, 4u);
    EXPECT_EQ(c.reads, 4u);  // one per function, not one per supported device ID
    // A second scan opens and reads nothing again: the IDs are kept for the run.
    host_table_scan();
    EXPECT_EQ(sysfs_counts().opens, 4u);
    EXPECT_EQ(sysfs_counts().reads, 4u);
    host_table_reset();
}

// The scan passes over the slots the listing shows empty (next_present),
// and finds exactly what reading every slot finds. Functions sit at the
// bitmap's edges: the first slot, either side of a 64-slot word, the last.
TEST_F(SysfsFake, ScanPassesOverEmptySlotsAndFindsWhatReadingEverySlotFinds) {
    add("0000:00:00.0", config_bytes(0x1e4c, 0x7080, 256, 1));
    add("0000:00:07.7", config_bytes(0x8086, 0x0d57, 256, 2));
    add("0000:00:08.0", config_bytes(0x1e4c, 0x6070, 256, 3));
    add("0000:7f:1f.7", config_bytes(0x1e4c, 0x7080, 256, 4));
    add("0000:ff:1f.7", config_bytes(0x1e4c, 0x6072, 256, 5));
    start();
    struct Step {
        uint32_t from, next;
    } steps[] = {{0, 0},           {1, 63},     {63, 63},    {64, 64},         {65, 0x7fff},
                 {0x7fff, 0x7fff}, {0x8000, 0xffff}, {0xffff, 0xffff}, {PCI_SLOTS, PCI_SLOTS}};
    for (const Step& s : steps) EXPECT_EQ(plat_next_present(s.from), s.next) << s.from;

    auto rows = [] {
        host_table_reset();
        std::vector<std::array<int32_t, 3>> r;
        for (int32_t i = 0, n = host_table_scan(); i < n; ++i)
            r.push_back({g_host_table.entries[i].bus, g_host_table.entries[i].device, g_host_table.entries[i].function});
        host_table_reset();
        return r;
    };
    const auto skipping = rows();
    EXPECT_EQ(skipping.size(), 4u);
    // The same back end with every slot read.
    PlatformOps every = *platform_current();
    every.next_present = nullptr;
    platform_install(&every);
    EXPECT_EQ(plat_next_present(1), 1u);
    EXPECT_EQ(rows(), skipping);
    EXPECT_EQ(sysfs_counts().reads, 5u);  // offset 0 once per function, whichever way
}

TEST_F(SysfsFake, WritesLandAtTheDecodedOffsetWithOnePwrite) {
    std::string bytes = config_bytes(0x1e4c, 0x6070, 256, 9);
    add("0000:07:00.0", bytes);
    start();
    pci_write_config_byte({7, 0, 0}, 0xE0, 0x102);   // low byte only
    pci_write_config_byte({7, 0, 0}, 0xE3, 0xA5);    // port 0xCFF
    pci_write_config_dword({7, 0, 0}, 0xF8, 0x44332211u);
    bytes[0xE0] = 0x02;
    bytes[0xE3] = static_cast<char>(0xA5);
    bytes.replace(0xF8, 4, "\x11\x22\x33\x44");
    EXPECT_EQ(config("0000:07:00.0"), bytes);
    EXPECT_EQ(sysfs_counts().writes, 3u);
    EXPECT_EQ(sysfs_counts().reads, 1u);  // the write guard's one look at the vendor ID
    EXPECT_EQ(pci_read_config_dword({7, 0, 0}, 0xF8), 0x44332211u);
}

// Any device ID of vendor 0x1E4C stays writable (/P can force a controller
// with unusual IDs); another vendor's function gets no write, one line, and
// from then on answers as an absent function. Other functions are unaffected.
TEST_F(SysfsFake, WritesReachOnlyVendor1e4cFunctions) {
    const std::string ours = config_bytes(0x1e4c, 0xabcd, 256, 1);
    const std::string foreign = config_bytes(0x14e4, 0x6070, 256, 2);
    add("0000:01:00.0", ours);
    add("0000:02:00.0", foreign);
    start();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        pci_write_config_dword({2, 0, 0}, 0xF8, 0x11223344u);
        pci_write_config_byte({2, 0, 0}, 0xE0, 0x02);
    }
    pci_write_config_byte({1, 0, 0}, 0xE0, 0x02);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string(platform_program()) +
                       ": linux-sysfs: 02:00.0: its vendor ID is 0x14e4, not 0x1e4c; it is not a supported "
                       "controller, so its configuration writes are dropped\n");
    EXPECT_EQ(config("0000:02:00.0"), foreign);
    std::string written = ours;
    written[0xE0] = 0x02;
    EXPECT_EQ(config("0000:01:00.0"), written);
    EXPECT_EQ(sysfs_counts().writes, 1u);
    EXPECT_EQ(sysfs_counts().reads, 2u);  // one vendor look per function
    EXPECT_EQ(pci_read_config_dword({2, 0, 0}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci_read_config_byte({2, 0, 0}, 0xE0), 0xFFu);
    EXPECT_EQ(pci_read_config_dword({1, 0, 0}, 0), 0xabcd1e4cu);
}

TEST_F(SysfsFake, ShortReadReportsOneLineThenReadsAllOnes) {
    std::string bytes = config_bytes(0x1e4c, 0x6070, 64, 5);  // what a user other than root sees
    add("0000:07:00.0", bytes);
    start();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pci_read_config_byte({7, 0, 0}, 0x92), 0xFFu);
    EXPECT_EQ(pci_read_config_dword({7, 0, 0}, 0xF0), 0xFFFFFFFFu);
    // Reads within the first 64 bytes still work.
    EXPECT_EQ(pci_read_config_word({7, 0, 0}, 0x3E),
              static_cast<uint8_t>(bytes[0x3E]) | static_cast<uint8_t>(bytes[0x3F]) << 8);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, line("07:00.0: reading config offset 0x92 gave 0 of 1 bytes", true));
    EXPECT_EQ(pci_read_config_dword({7, 0, 0}, 0), 0x60701e4cu);
}

TEST_F(SysfsFake, UnopenableConfigReportsOnceAndIsNotRetried) {
    fs::create_directories(dir.file("0000:00:1f.3"));  // listed, but no config file
    start();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pci_read_config_dword({0, 0x1f, 3}, 0), 0xFFFFFFFFu);
        pci_write_config_byte({0, 0x1f, 3}, 0xE0, 1);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, line("00:1f.3: cannot open " + dir.path() + "/0000:00:1f.3/config: No such file or directory", false));
    EXPECT_EQ(sysfs_counts().opens, 1u);
    EXPECT_EQ(sysfs_counts().reads, 0u);
}

TEST_F(SysfsFake, OnlyOneFailureLinePerRunAcrossFunctions) {
    fs::create_directories(dir.file("0000:00:1f.3"));
    add("0000:07:00.0", config_bytes(0x1e4c, 0x6070, 64, 5));
    start();
    testing::internal::CaptureStderr();
    pci_read_config_byte({0, 0x1f, 3}, 0);
    pci_read_config_byte({7, 0, 0}, 0x92);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(sysfs_counts().failures_reported, 1u);
}

TEST(SysfsStart, UnlistableDevicesFolderIsAStartFailure) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(backend_sysfs_start_at("prog", "/nonexistent/devices"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "prog: linux-sysfs: cannot list /nonexistent/devices: No such file or directory\n");
    sysfs_reset();
}

TEST(HostClock, DelayAdvancesTheClockByAtLeastItsLength) {
    uint32_t t0 = host_clock_ms();
    host_delay_ms(15);
    uint32_t t1 = host_clock_ms();
    EXPECT_GE(t1 - t0, 15u);
    host_spin(1000);
    host_delay_ms(0);
    EXPECT_GE(host_clock_ms(), t1);
}

}  // namespace
