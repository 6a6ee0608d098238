// /D, /B and /E: read-only views of every host.
#include <array>
#include <cstdio>

#include "fwtool/commands.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/interctl/status.h"
#include "fwtool/pci/host_table.h"
#include "fwtool/pci/pci_config.h"

namespace {

constexpr uint32_t LINK_STATUS_REG = 0x92;
constexpr uint32_t REGISTER_SPACE = 4;

using HostBody = kvx_status (*)(int32_t bus, int32_t device, int32_t function);

// Count line, one host line per row and its body; the first failing body
// ends the walk.
kvx_status for_each_host(HostBody body) {
    host_table_refresh();
    const int32_t n = host_count();
    std::printf("Find %d device", n);
    kvx_status status = KVXT_SUCCESS;
    if (n == 0) status = KVXT_ENTITY_NOT_FOUND;
    for (int32_t i = 0; i < n && status == KVXT_SUCCESS; ++i) {
        host_select(i);
        int32_t bus = 0, device = 0, function = 0;
        host_get_current(&bus, &device, &function);
        std::printf("%d > Bus:0x%02X Device:0x%02X Function:0x%02X\n", i + 1, bus, device, function);
        status = body(bus, device, function);
    }
    if (status != KVXT_SUCCESS) std::printf("\n update failed, %s (%d)\n", status_message(status), status);
    return status;
}

void print_link(uint8_t link) {
    switch (link & 0x0F) {
        case 3: std::printf("\r\nGen3"); break;
        case 2: std::printf("\r\nGen2"); break;
        case 1: std::printf("\r\nGen1"); break;
        default: std::printf("\r\nunkonwn"); break;
    }
    switch (link & 0xF0) {
        case 0x40: std::printf("x4\r\n"); break;
        case 0x20: std::printf("x2\r\n"); break;
        case 0x10: std::printf("x1\r\n"); break;
        default: std::printf("unkonwn\r\n"); break;
    }
}

// Zeroed once per /D run, not per host.
struct DisplayIds {
    std::array<uint8_t, 8> ssid{};
    std::array<uint8_t, 8> svid{};
};
DisplayIds g_display_ids;

kvx_status version_body(int32_t bus, int32_t device, int32_t function) {
    print_link(pci_read_config_byte(static_cast<uint32_t>(bus), static_cast<uint32_t>(device),
                                    static_cast<uint32_t>(function), LINK_STATUS_REG));
    uint8_t type = DEVICE_TYPE_UNSUPPORTED;
    interctl_get_chip_type(&type);
    std::printf("FW Version :");
    std::array<uint8_t, 6> v{};
    kvx_status status = interctl_get_fw_version(v.data());
    if (status == KVXT_SUCCESS)
        std::printf(" %02x%02x%02x_%02x_%02x_%02x\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    else
        std::printf(" unknown\n");

    if (type == 0 || type == 1)
        status = interctl_read_bytes(type == 0 ? SSID_ADDR_607 : SSID_ADDR_708, 8, g_display_ids.ssid.data());
    if (status != KVXT_SUCCESS) {
        std::printf("Get SSID Failed(%d), ", status);
        return status;
    }
    if (type == 0 || type == 1)
        status = interctl_read_bytes(type == 0 ? SVID_ADDR_607 : SVID_ADDR_708, 8, g_display_ids.svid.data());
    if (status != KVXT_SUCCESS) {
        std::printf("Get SVID Failed(%d), ", status);
        return status;
    }
    const auto& sv = g_display_ids.svid;
    const auto& ss = g_display_ids.ssid;
    std::printf("(SVID:SSID = 0x%02x%02x:0x%02x%02x)\n", sv[1], sv[0], ss[1], ss[0]);
    std::printf("\n");
    return KVXT_SUCCESS;
}

struct RegisterLine {
    uint32_t address;
    const char* shown;
    const char* failed;
};
constexpr std::array<RegisterLine, 7> kRegisterLines = {{
    {BC_ADDR, "BC \t\t\t= 0x%02X\n", "Get BC_ADDR Failed(%d), "},
    {U2_Tx_ADDR, "U2 Tx eye \t\t= 0x%02X\n", "Get U2_Tx_ADDR Failed(%d), "},
    {PORT1EN_ADDR, "off/En u3 port1 \t= 0x%02X\t", "Get PORT1EN_ADDR Failed(%d), "},
    {EN_ADDR, "0x%02X\n", "Get EN_ADDR Failed(%d), "},
    {PORT2EN_ADDR, "off/En u3 port2 \t= 0x%02X\t", "Get PORT2EN_ADDR Failed(%d), "},
    {EN_ADDR, "0x%02X\n", "Get EN_ADDR Failed(%d), "},
    {U2ENP1P2_ADDR, "off/En u2 port1/port2 \t= 0x%02X\n", "Get U2ENP1P2_ADDR Failed(%d), "},
}};

kvx_status registers_body(int32_t, int32_t, int32_t) {
    uint8_t type = DEVICE_TYPE_UNSUPPORTED;
    interctl_get_chip_type(&type);
    uint8_t byte = 0;
    // Read on every host at the 607 address, and not shown.
    kvx_status status = interctl_read_internal(REGISTER_SPACE, CHIPTYPE_ADDR_607, 1, &byte);
    if (status < 0) {
        std::printf("Fail read chip type %d\n", status);
        return status;
    }
    for (const RegisterLine& line : kRegisterLines) {
        status = interctl_read_internal(REGISTER_SPACE, line.address, 1, &byte);
        if (status != KVXT_SUCCESS) {
            std::printf(line.failed, status);
            return status;
        }
        std::printf(line.shown, byte);
    }
    std::printf("\n");
    return KVXT_SUCCESS;
}

kvx_status link_body(int32_t, int32_t, int32_t) {
    uint8_t type = DEVICE_TYPE_UNSUPPORTED;
    interctl_get_chip_type(&type);
    uint8_t link = 0;
    kvx_status status = interctl_read_bytes(PCIe_link_speed, 1, &link);
    if (status != KVXT_SUCCESS) {
        std::printf("Get PCIe_link_speed Failed(%d), ", status);
        return status;
    }
    std::printf("PCIe_link:0x%02X \n", link);
    return KVXT_SUCCESS;
}

}  // namespace

kvx_status do_display_version() {
    g_display_ids = DisplayIds{};
    return for_each_host(version_body);
}

kvx_status do_display_registers() { return for_each_host(registers_body); }

kvx_status do_display_pcie_link() { return for_each_host(link_body); }
