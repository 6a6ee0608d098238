// SPDX-License-Identifier: GPL-2.0-or-later
// /D, /B and /E: read-only views of every host.
#include <array>
#include <functional>

#include "base/version_text.h"
#include "programs/KVX9306FWDL/commands.h"
#include "base/family.h"
#include "base/output.h"
#include "base/status.h"
#include "programs/KVX9306FWDL/host_loop.h"
#include "lib/interctl/internal.h"
#include "lib/pci/host_table.h"
#include "lib/pci/pci_config.h"

namespace {


// Count line, one host line per row and its body; the first failing body
// ends the walk.
kvx_status display_hosts(bool chip_type_first, const std::function<kvx_status(HostVisit&)>& body) {
    host_table_refresh();
    const int32_t n = host_count();
    out_printf("Find %d device", n);
    kvx_status status = KVXT_SUCCESS;
    if (n == 0) {
        status = KVXT_ENTITY_NOT_FOUND;
    } else {
        HostLoop loop;
        loop.chip_type = chip_type_first;
        loop.body = [&](HostVisit& v) {
            v.status = body(v);
            return v.status == KVXT_SUCCESS ? HostNext::next : HostNext::stop;
        };
        status = for_each_host(n, loop).status;
    }
    if (status != KVXT_SUCCESS) out_printf("\n update failed, %s (%d)\n", status_message(status), status);
    return status;
}

void print_link(uint8_t link) {
    switch (link & 0x0F) {
        case 3: out_printf("\r\nGen3"); break;
        case 2: out_printf("\r\nGen2"); break;
        case 1: out_printf("\r\nGen1"); break;
        default: out_printf("\r\nunkonwn"); break;
    }
    switch (link & 0xF0) {
        case 0x40: out_printf("x4\r\n"); break;
        case 0x20: out_printf("x2\r\n"); break;
        case 0x10: out_printf("x1\r\n"); break;
        default: out_printf("unkonwn\r\n"); break;
    }
}

// Zeroed once per /D run, not per host.
struct DisplayIds {
    std::array<uint8_t, 8> ssid{};
    std::array<uint8_t, 8> svid{};
};
DisplayIds g_display_ids;

kvx_status version_body(HostVisit& visit) {
    const KvxHost& host = visit.host;
    print_link(pci_read_config_byte(pci_addr(host), LINK_STATUS_REG));
    // After the link line: the chip type's verbose lines follow it.
    visit.host.family = DEVICE_TYPE_UNSUPPORTED;
    interctl_get_chip_type(host, &visit.host.family);
    const FamilyFacts* family = family_facts(host.family);
    out_printf("FW Version :");
    std::array<uint8_t, 6> v{};
    kvx_status status = interctl_get_fw_version(host, v.data());
    if (status == KVXT_SUCCESS)
        out_printf(" %s\n", version_text(v).c_str());
    else
        out_printf(" unknown\n");

    if (family != nullptr) status = interctl_read_bytes(host, family->ssid_addr, 8, g_display_ids.ssid.data());
    if (status != KVXT_SUCCESS) {
        out_printf("Get SSID Failed(%d), ", status);
        return status;
    }
    if (family != nullptr) status = interctl_read_bytes(host, family->svid_addr, 8, g_display_ids.svid.data());
    if (status != KVXT_SUCCESS) {
        out_printf("Get SVID Failed(%d), ", status);
        return status;
    }
    const auto& sv = g_display_ids.svid;
    const auto& ss = g_display_ids.ssid;
    out_printf("(SVID:SSID = 0x%02x%02x:0x%02x%02x)\n", sv[1], sv[0], ss[1], ss[0]);
    out_printf("\n");
    return KVXT_SUCCESS;
}

// The lines of DISPLAY_REGISTERS, in its order.
struct RegisterLine {
    const char* shown;
    const char* failed;
};
constexpr std::array<RegisterLine, DISPLAY_REGISTERS.size()> kRegisterLines = {{
    {"BC \t\t\t= 0x%02X\n", "Get BC_ADDR Failed(%d), "},
    {"U2 Tx eye \t\t= 0x%02X\n", "Get U2_Tx_ADDR Failed(%d), "},
    {"off/En u3 port1 \t= 0x%02X\t", "Get PORT1EN_ADDR Failed(%d), "},
    {"0x%02X\n", "Get EN_ADDR Failed(%d), "},
    {"off/En u3 port2 \t= 0x%02X\t", "Get PORT2EN_ADDR Failed(%d), "},
    {"0x%02X\n", "Get EN_ADDR Failed(%d), "},
    {"off/En u2 port1/port2 \t= 0x%02X\n", "Get U2ENP1P2_ADDR Failed(%d), "},
}};

kvx_status registers_body(HostVisit& visit) {
    const KvxHost& host = visit.host;
    uint8_t byte = 0;
    // Read on every host at the 607 address, and not shown.
    kvx_status status = interctl_read_internal(host, SPACE_REGISTERS, CHIPTYPE_ADDR_607, 1, &byte);
    if (status < 0) {
        out_printf("Fail read chip type %d\n", status);
        return status;
    }
    for (size_t i = 0; i < DISPLAY_REGISTERS.size(); ++i) {
        const RegisterLine& line = kRegisterLines[i];
        status = interctl_read_internal(host, SPACE_REGISTERS, DISPLAY_REGISTERS[i], 1, &byte);
        if (status != KVXT_SUCCESS) {
            out_printf(line.failed, status);
            return status;
        }
        out_printf(line.shown, byte);
    }
    out_printf("\n");
    return KVXT_SUCCESS;
}

kvx_status link_body(HostVisit& visit) {
    uint8_t link = 0;
    kvx_status status = interctl_read_bytes(visit.host, PCIe_link_speed, 1, &link);
    if (status != KVXT_SUCCESS) {
        out_printf("Get PCIe_link_speed Failed(%d), ", status);
        return status;
    }
    out_printf("PCIe_link:0x%02X \n", link);
    return KVXT_SUCCESS;
}

}  // namespace

kvx_status do_display_version() {
    g_display_ids = DisplayIds{};
    return display_hosts(false, version_body);
}

kvx_status do_display_registers() { return display_hosts(true, registers_body); }

kvx_status do_display_pcie_link() { return display_hosts(true, link_body); }
