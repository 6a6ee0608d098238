// SPDX-License-Identifier: GPL-2.0-or-later
// The table of supported controllers found on the bus (or the one host
// forced with /P). It hands out hosts; the routines below it act on the
// host they are given, never on a current row of their own.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "base/family.h"
#include "base/host.h"
#include "base/status.h"

constexpr int HOST_TABLE_SIZE = 10;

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

kvx_status pci_find_first(uint16_t vendor_id, uint16_t device_id, int32_t* bus, int32_t* device, int32_t* function);
kvx_status pci_find_next(uint16_t vendor_id, uint16_t device_id, int32_t* bus, int32_t* device, int32_t* function);
int32_t host_table_add_matches(int32_t start, uint16_t vendor_id, uint16_t device_id);
int32_t host_table_scan();
void host_table_refresh();
int32_t host_count();
kvx_status host_select(int32_t index);
void host_get_current(int32_t* bus, int32_t* device, int32_t* function);
void host_assign(int32_t bus, int32_t device, int32_t function);
// Row `index` as a host (family not yet known: 0xFF); none outside the filled rows.
std::optional<KvxHost> host_at(int32_t index);
// The current row as a host, or none when no row is current.
std::optional<KvxHost> host_current();
