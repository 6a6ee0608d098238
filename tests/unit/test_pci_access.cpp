// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration accessors and host discovery, seen at the ports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "lib/pci/host_table.h"
#include "lib/pci/pci_config.h"
#include "platform/platform.h"
#include "tests/support/run.h"

namespace {

// A recording bus: functions answer their ID dword at register 0, all else
// reads all ones.
struct PortLog {
    std::vector<std::string> accesses;
    uint32_t address = 0;
    std::map<uint32_t, uint32_t> ids;  // bus << 8 | devfn -> dword at register 0
    uint64_t reads = 0;
};
PortLog g_log;

std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}
void out32(uint16_t p, uint32_t v) {
    g_log.accesses.push_back("out32 " + hex(p) + " " + hex(v));
    if (p == 0xCF8) g_log.address = v;
}
void out8(uint16_t p, uint8_t v) { g_log.accesses.push_back("out8 " + hex(p) + " " + hex(v)); }
uint32_t value_at(uint16_t p) {
    g_log.reads++;
    auto it = g_log.ids.find((g_log.address >> 8) & 0xFFFF);
    if (it == g_log.ids.end() || (g_log.address & 0xFC) != 0 || p != 0xCFC) return 0xFFFFFFFFu;
    return it->second;
}
uint8_t in8(uint16_t p) {
    g_log.accesses.push_back("in8 " + hex(p));
    return static_cast<uint8_t>(value_at(p));
}
uint16_t in16(uint16_t p) {
    g_log.accesses.push_back("in16 " + hex(p));
    return static_cast<uint16_t>(value_at(p));
}
uint32_t in32(uint16_t p) {
    if (g_log.accesses.size() < 64) g_log.accesses.push_back("in32 " + hex(p));
    return value_at(p);
}
uint32_t clock_ms() { return 0; }
void delay_ms(uint32_t) {}
void spin(uint32_t) {}
const PlatformOps kRecorder = {.name = "recorder",
                               .out32 = out32,
                               .out8 = out8,
                               .in8 = in8,
                               .in16 = in16,
                               .in32 = in32,
                               .clock_ms = clock_ms,
                               .delay_ms = delay_ms,
                               .spin = spin,
                               .finish = nullptr};

class PciAccess : public testing::Test {
protected:
    void SetUp() override {
        g_log = PortLog{};
        platform_install(&kRecorder);
        host_table_reset();
    }
    void TearDown() override { platform_install(nullptr); }
};

TEST_F(PciAccess, EachAccessorIsOneAddressWriteAndOneDataAccess) {
    const struct {
        const char* what;
        void (*call)();
        std::vector<std::string> expected;
    } cases[] = {
        {"byte read of 0x93", [] { pci_read_config_byte({0, 0, 0}, 0x93); }, {"out32 CF8 80000090", "in8 CFF"}},
        {"worked example", [] { pci_read_config_byte({3, 0, 0}, 0x92); }, {"out32 CF8 80030090", "in8 CFE"}},
        {"word read at 2", [] { pci_read_config_word({1, 2, 3}, 2); }, {"out32 CF8 80011300", "in16 CFE"}},
        {"byte write of 0xE0", [] { pci_write_config_byte({2, 0, 0}, 0xE0, 0x102); },
         {"out32 CF8 800200E0", "out8 CFC 2"}},
        {"dword write", [] { pci_write_config_dword({2, 0, 0}, 0xFC, 0xDEADBEEF); },
         {"out32 CF8 800200FC", "out32 CFC DEADBEEF"}},
        {"components of -1", [] { pci_read_config_dword({UINT32_MAX, UINT32_MAX, UINT32_MAX}, 0); },
         {"out32 CF8 80FFFF00", "in32 CFC"}},
        {"bus 0x100 is bus 0", [] { pci_read_config_dword({0x100, 0, 0}, 0x40); }, {"out32 CF8 80000040", "in32 CFC"}},
    };
    for (const auto& c : cases) {
        g_log.accesses.clear();
        c.call();
        EXPECT_EQ(g_log.accesses, c.expected) << c.what;
    }
}

TEST_F(PciAccess, EmptySlotReadsAllOnes) {
    EXPECT_EQ(pci_read_config_dword({4, 0, 0}, 0), 0xFFFFFFFFu);
    EXPECT_EQ(pci_read_config_word({4, 0, 0}, 2), 0xFFFF);
    EXPECT_EQ(pci_read_config_byte({4, 0, 0}, 0), 0xFF);
}

uint32_t at(int bus, int dev, int fn) { return uint32_t(bus) << 8 | uint32_t(dev) << 3 | uint32_t(fn); }
uint32_t id(uint16_t device) { return uint32_t(device) << 16 | 0x1E4C; }

TEST_F(PciAccess, ScanListsDeviceIdsInTableOrderThenBusOrder) {
    g_log.ids = {{at(5, 0, 0), id(0x7080)}, {at(2, 0, 0), id(0x7080)}, {at(7, 0, 0), id(0x6070)},
                 {at(9, 3, 0), id(0x1234)}, {at(3, 1, 0), id(0x6072)}, {at(3, 1, 1), id(0x6072)}};
    EXPECT_EQ(host_table_scan(), 5);
    std::vector<std::string> rows;
    for (int i = 0; i < host_count(); ++i) {
        const HostEntry& e = g_host_table.entries[static_cast<size_t>(i)];
        rows.push_back(std::to_string(e.bus) + ":" + std::to_string(e.device) + ":" + std::to_string(e.function));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"7:0:0", "3:1:0", "3:1:1", "2:0:0", "5:0:0"}));
    // Exhaustive: every function of every device of every bus, once per device ID.
    EXPECT_EQ(g_log.reads, 5u * 65536u);
}

TEST_F(PciAccess, TwelveMatchesFillTenRows) {
    for (int d = 0; d < 12; ++d) g_log.ids[at(1, d, 0)] = id(0x6071);
    EXPECT_EQ(host_table_scan(), 10);
    EXPECT_EQ(g_host_table.entries[9].device, 9);
    EXPECT_EQ(host_table_add_matches(10, KVX_VENDOR_ID, 0x6071), KVXT_INVALID_PARAMETER);
    EXPECT_EQ(host_table_add_matches(-1, KVX_VENDOR_ID, 0x6071), KVXT_INVALID_PARAMETER);
}

TEST_F(PciAccess, FindNextContinuesStrictlyAfter) {
    g_log.ids = {{at(0, 31, 7), id(0x6070)}, {at(1, 0, 0), id(0x6070)}, {at(255, 31, 7), id(0x6070)}};
    int32_t b = 0, d = 31, f = 7;
    ASSERT_EQ(pci_find_next(KVX_VENDOR_ID, 0x6070, &b, &d, &f), KVXT_SUCCESS);
    EXPECT_EQ(b * 1000 + d * 10 + f, 1000);
    ASSERT_EQ(pci_find_next(KVX_VENDOR_ID, 0x6070, &b, &d, &f), KVXT_SUCCESS);
    EXPECT_EQ(b * 1000 + d * 10 + f, 255317);
    EXPECT_EQ(pci_find_next(KVX_VENDOR_ID, 0x6070, &b, &d, &f), KVXT_NO_DEVICE);
}

TEST_F(PciAccess, SelectionAndCurrentRow) {
    int32_t b = 0, d = 0, f = 0;
    host_get_current(&b, &d, &f);
    EXPECT_EQ(b, -1);
    EXPECT_EQ(d, -1);
    EXPECT_EQ(f, -1);
    EXPECT_EQ(host_select(0), KVXT_ENTITY_NOT_FOUND);

    g_log.ids = {{at(1, 0, 0), id(0x6070)}, {at(2, 0, 0), id(0x6070)}, {at(3, 0, 0), id(0x7080)}};
    host_table_refresh();
    ASSERT_EQ(host_count(), 3);
    host_get_current(&b, nullptr, nullptr);
    EXPECT_EQ(b, 3);  // the refresh leaves the last row current
    EXPECT_EQ(host_select(0), KVXT_SUCCESS);
    EXPECT_EQ(host_select(3), KVXT_ENTITY_NOT_FOUND);
    EXPECT_EQ(host_select(-1), KVXT_ENTITY_NOT_FOUND);
    host_get_current(&b, nullptr, nullptr);
    EXPECT_EQ(b, 1);  // unchanged by the failed selections
}

TEST_F(PciAccess, AssignedTableIsNeverRescanned) {
    host_assign(4, 0, 0);
    uint64_t before = g_log.reads;
    host_table_refresh();
    EXPECT_EQ(g_log.reads, before);
    EXPECT_EQ(host_count(), 1);
    int32_t b = 0, d = 0, f = 0;
    host_get_current(&b, &d, &f);
    EXPECT_EQ(b * 100 + d * 10 + f, 400);
    ASSERT_TRUE(host_current().has_value());
    EXPECT_EQ(*host_current(), (KvxHost{4, 0, 0, 0xFF}));
    EXPECT_EQ(host_read_device_id(*host_current()), 0xFFFF);  // nothing answers there
}

TEST_F(PciAccess, DeviceTypes) {
    EXPECT_EQ(device_type_of(0x6070), 0);
    EXPECT_EQ(device_type_of(0x6071), 0);
    EXPECT_EQ(device_type_of(0x6072), 0);
    EXPECT_EQ(device_type_of(0x7080), 1);
    EXPECT_EQ(device_type_of(0x708C), 1);
    EXPECT_EQ(device_type_of(0x6073), 0xFF);
    EXPECT_EQ(device_type_of(0xFFFF), 0xFF);
}

}  // namespace
