// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/pci/host_table.h"

#include <errno.h>  // program_invocation_short_name

#include <cstdio>

#include "base/log.h"
#include "base/output.h"
#include "lib/pci/pci_config.h"

HostTable g_host_table;

void host_table_reset() { g_host_table = HostTable{}; }

namespace {

// Searches bus, device, function order from (b, d, f) inclusive. A slot the
// back end knows to be empty would answer all ones, which no ID pair sought
// here is: the search passes over it without reading.
kvx_status find_from(uint32_t wanted, int32_t b, int32_t d, int32_t f, int32_t* bus, int32_t* device,
                     int32_t* function) {
    const bool may_skip = wanted != 0xFFFFFFFFu;
    for (; b < 256; ++b, d = 0) {
        for (; d < 32; ++d, f = 0) {
            for (; f < 8; ++f) {
                if (may_skip && b >= 0 && d >= 0 && f >= 0) {
                    const uint32_t here = uint32_t(b) << 8 | uint32_t(d) << 3 | uint32_t(f);
                    const uint32_t next = plat_next_present(here);
                    if (next >= PCI_SLOTS) return KVXT_NO_DEVICE;
                    b = static_cast<int32_t>(next >> 8);
                    d = static_cast<int32_t>(next >> 3 & 31);
                    f = static_cast<int32_t>(next & 7);
                }
                const PciAddr at{static_cast<uint32_t>(b), static_cast<uint32_t>(d), static_cast<uint32_t>(f)};
                if (pci_read_config_dword(at, 0) == wanted) {
                    *bus = b;
                    *device = d;
                    *function = f;
                    return KVXT_SUCCESS;
                }
            }
        }
    }
    return KVXT_NO_DEVICE;
}

uint32_t id_pair(uint16_t vendor_id, uint16_t device_id) { return (uint32_t(device_id) << 16) | vendor_id; }

}  // namespace

kvx_status pci_find_first(uint16_t vendor_id, uint16_t device_id, int32_t* bus, int32_t* device, int32_t* function) {
    return find_from(id_pair(vendor_id, device_id), 0, 0, 0, bus, device, function);
}

kvx_status pci_find_next(uint16_t vendor_id, uint16_t device_id, int32_t* bus, int32_t* device, int32_t* function) {
    int32_t b = *bus, d = *device, f = *function + 1;
    if (f > 7) {
        f = 0;
        if (++d > 31) {
            d = 0;
            ++b;
        }
    }
    return find_from(id_pair(vendor_id, device_id), b, d, f, bus, device, function);
}

int32_t host_table_add_matches(int32_t start, uint16_t vendor_id, uint16_t device_id) {
    if (start < 0 || start > HOST_TABLE_SIZE - 1) return KVXT_INVALID_PARAMETER;
    HostEntry* rows = g_host_table.entries.data();
    HostEntry& first = rows[start];
    if (pci_find_first(vendor_id, device_id, &first.bus, &first.device, &first.function) != KVXT_SUCCESS)
        return start;
    int32_t k = start + 1;
    while (k < HOST_TABLE_SIZE) {
        int32_t b = rows[k - 1].bus, d = rows[k - 1].device, f = rows[k - 1].function;
        if (pci_find_next(vendor_id, device_id, &b, &d, &f) != KVXT_SUCCESS) return k;
        rows[k] = HostEntry{b, d, f};
        ++k;
    }
    return HOST_TABLE_SIZE;
}

namespace {

// Every supported controller on the bus, past the table's ten rows.
int32_t count_all_controllers() {
    int32_t n = 0;
    for (const SupportedDevice& d : supported_device_ids) {
        int32_t b = 0, dev = 0, f = 0;
        for (kvx_status st = pci_find_first(KVX_VENDOR_ID, d.device_id, &b, &dev, &f); st == KVXT_SUCCESS;
             st = pci_find_next(KVX_VENDOR_ID, d.device_id, &b, &dev, &f))
            ++n;
    }
    return n;
}

bool g_overflow_said = false;  // the line is said once per run

}  // namespace

int32_t host_table_scan() {
    g_host_table.count = 0;
    for (const SupportedDevice& d : supported_device_ids) {
        int32_t r = host_table_add_matches(g_host_table.count, KVX_VENDOR_ID, d.device_id);
        if (r < 0) break;
        g_host_table.count = r;
    }
    // A full table may have left controllers out: say how many there are
    // (the console output stays as it is).
    if (g_host_table.count == HOST_TABLE_SIZE && !g_overflow_said) {
        int32_t all = count_all_controllers();
        if (all > HOST_TABLE_SIZE) {
            g_overflow_said = true;
            std::fprintf(stderr,
                         "%s: %d supported controllers found; only the first %d are used (the host table's rows); "
                         "/P bus:device:function reaches the others\n",
                         program_invocation_short_name, all, HOST_TABLE_SIZE);
        }
    }
    return g_host_table.count;
}

void host_table_refresh() {
    if (!g_host_table.assigned) {
        if (log_level()) out_printf("auto search 607x controller\n");
        host_table_scan();
    }
    for (int32_t i = 0; i < g_host_table.count; ++i) host_select(i);
}

int32_t host_count() { return g_host_table.count; }

kvx_status host_select(int32_t index) {
    if (g_host_table.count == 0 || index < 0 || index >= g_host_table.count) return KVXT_ENTITY_NOT_FOUND;
    g_host_table.current = &g_host_table.entries[static_cast<size_t>(index)];
    return KVXT_SUCCESS;
}

void host_get_current(int32_t* bus, int32_t* device, int32_t* function) {
    const HostEntry* c = g_host_table.current;
    if (bus) *bus = c ? c->bus : -1;
    if (device) *device = c ? c->device : -1;
    if (function) *function = c ? c->function : -1;
}

void host_assign(int32_t bus, int32_t device, int32_t function) {
    g_host_table.assigned = true;
    g_host_table.entries[0] = HostEntry{bus, device, function};
    g_host_table.current = &g_host_table.entries[0];
    g_host_table.count = 1;
}

std::optional<KvxHost> host_at(int32_t index) {
    if (index < 0 || index >= g_host_table.count) return std::nullopt;
    const HostEntry& e = g_host_table.entries[static_cast<size_t>(index)];
    return KvxHost{e.bus, e.device, e.function, DEVICE_TYPE_UNSUPPORTED};
}

std::optional<KvxHost> host_current() {
    const HostEntry* c = g_host_table.current;
    if (c == nullptr) return std::nullopt;
    return KvxHost{c->bus, c->device, c->function, DEVICE_TYPE_UNSUPPORTED};
}

