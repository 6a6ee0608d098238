// The table of supported controllers found on the bus (or the one host
// forced with /P), and the current host that every mailbox request goes to.
#pragma once
#include <array>
#include <cstdint>

#include "fwtool/interctl/status.h"

constexpr int HOST_TABLE_SIZE = 10;
constexpr uint16_t KVX_VENDOR_ID = 0x1E4C;

struct HostEntry {
    int32_t bus = 0;
    int32_t device = 0;
    int32_t function = 0;
};

struct HostTable {
    std::array<HostEntry, HOST_TABLE_SIZE> entries{};
    int32_t count = 0;
    HostEntry* current = nullptr;
    bool assigned = false;
};
extern HostTable g_host_table;

// Back to the program-start state (tests).
void host_table_reset();

struct SupportedDevice {
    uint16_t device_id;
    uint8_t device_type;  // DeviceType: 0 (607 family), 1 (708 family)
};
constexpr std::array<SupportedDevice, 5> supported_device_ids = {{
    {0x6070, 0}, {0x6071, 0}, {0x6072, 0}, {0x7080, 1}, {0x708C, 1},
}};
constexpr uint8_t DEVICE_TYPE_UNSUPPORTED = 0xFF;
// The DeviceType of a device ID: 0, 1, or 0xFF for any other.
uint8_t device_type_of(uint16_t device_id);

constexpr uint32_t CHIPTYPE_ADDR_607 = 0xF38C;
constexpr uint32_t CHIPTYPE_ADDR_708 = 0x150B2;

kvx_status pci_find_first(uint16_t vendor_id, uint16_t device_id, int32_t* bus, int32_t* device, int32_t* function);
kvx_status pci_find_next(uint16_t vendor_id, uint16_t device_id, int32_t* bus, int32_t* device, int32_t* function);
int32_t host_table_add_matches(int32_t start, uint16_t vendor_id, uint16_t device_id);
int32_t host_table_scan();
void host_table_refresh();
int32_t host_count();
kvx_status host_select(int32_t index);
void host_get_current(int32_t* bus, int32_t* device, int32_t* function);
void host_assign(int32_t bus, int32_t device, int32_t function);
uint16_t host_read_device_id();
