// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/hostio/hostio.h"

#include <array>
#include <cstdio>
#include <vector>

#include "base/family.h"
#include "lib/interctl/internal.h"
#include "lib/interctl/mailbox.h"
#include "lib/pci/pci_config.h"
#include "lib/spirom/extra_parts.h"
#include "platform/drivers.h"
#include "platform/sysfs_folder.h"

namespace hostio {

namespace {

constexpr uint32_t kReadStep = 0x1000;  // ROM bytes per progress report

}  // namespace

std::string device_name(const KvxHost& h) { return pci_addr_name(pci_addr(h)); }

std::optional<std::string> bound_driver(const KvxHost& h) {
    const PlatformOps* ops = platform_current();
    if (ops == nullptr || !ops->kernel_drivers) return std::nullopt;
    std::string driver;
    if (read_bound_driver(sysfs_root(), device_name(h).c_str(), &driver) != 0) return std::nullopt;
    return driver;
}

std::span<const uint32_t> display_registers() { return DISPLAY_REGISTERS; }

const char* family_name(uint8_t family) {
    const FamilyFacts* f = family_facts(family);
    return f != nullptr ? f->name : "unsupported";
}

std::optional<Target> probe_target(const PciAddr& at, uint32_t* id_dword) {
    uint32_t id = pci_read_config_dword(at, 0);
    if (id_dword) *id_dword = id;
    if ((id & 0xFFFF) != KVX_VENDOR_ID) return std::nullopt;
    uint16_t device_id = static_cast<uint16_t>(id >> 16);
    uint8_t family = device_type_of(device_id);
    if (family == DEVICE_TYPE_UNSUPPORTED) return std::nullopt;
    return Target{{static_cast<int32_t>(at.bus & 0xFF), static_cast<int32_t>(at.device & 0x1F),
                   static_cast<int32_t>(at.function & 7), family},
                  device_id};
}

std::vector<Target> scan_targets() {
    std::vector<Target> found;
    // Slots the back end knows to be empty answer all ones: no target there.
    for (uint32_t s = plat_next_present(0); s < PCI_SLOTS; s = plat_next_present(s + 1))
        if (auto t = probe_target({s >> 8, s >> 3 & 31, s & 7}, nullptr)) found.push_back(*t);
    return found;
}

std::array<uint8_t, 0x40> read_config_header(const KvxHost& h) {
    std::array<uint8_t, 0x40> header{};
    for (uint32_t off = 0; off < header.size(); off += 4) {
        uint32_t v = pci_read_config_dword(pci_addr(h), off);
        for (uint32_t i = 0; i < 4; ++i) header[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return header;
}

uint8_t read_link_byte(const KvxHost& h) { return pci_read_config_byte(pci_addr(h), LINK_STATUS_REG); }

kvx_status read_chip_type(const KvxHost& h, uint8_t* family) { return interctl_get_chip_type(h, family); }

kvx_status read_chip_byte(const KvxHost& h, uint8_t* byte) {
    const FamilyFacts* f = family_facts(h.family);
    if (f == nullptr) return KVXT_INVALID_PARAMETER;
    return read_internal_byte(h, f->chiptype_addr, byte);
}

kvx_status read_fw_version(const KvxHost& h, std::array<uint8_t, 6>& version) {
    return interctl_get_fw_version(h, version.data());
}

kvx_status read_subsystem_ids(const KvxHost& h, uint16_t* svid, uint16_t* ssid) {
    uint8_t v[2] = {}, s[2] = {};
    const FamilyFacts* f = family_facts(h.family);
    if (f == nullptr) return KVXT_INVALID_PARAMETER;
    kvx_status st = interctl_read_internal(h, SPACE_REGISTERS, f->svid_addr, 2, v);
    if (st < 0) return st;
    st = interctl_read_internal(h, SPACE_REGISTERS, f->ssid_addr, 2, s);
    if (st < 0) return st;
    *svid = static_cast<uint16_t>(v[0] | v[1] << 8);
    *ssid = static_cast<uint16_t>(s[0] | s[1] << 8);
    return KVXT_SUCCESS;
}

kvx_status read_internal_byte(const KvxHost& h, uint32_t address, uint8_t* byte) {
    return interctl_read_internal(h, SPACE_REGISTERS, address, 1, byte);
}

kvx_status read_link_register(const KvxHost& h, uint8_t* byte) { return read_internal_byte(h, PCIe_link_speed, byte); }

namespace {

// The part table's rows in order, matched against the answers to their ID
// instructions, each instruction asked once, when a row first needs it
// (the table has few distinct ones). The rows and the results are those of
// asking again row by row: a part answers an instruction the same each time.
struct IdAnswers {
    struct Asked {
        uint8_t opcode, arg;
        std::array<uint8_t, 3> id;
    };
    std::vector<Asked> asked;
    // The answer to the row's instruction; false when the read failed.
    bool of(const KvxHost& h, const SpiModel& row, std::array<uint8_t, 3>& id) {
        for (const Asked& a : asked)
            if (a.opcode == row.id_opcode && a.arg == row.id_arg) {
                id = a.id;
                return true;
            }
        if (interctl_read_memory(h, SPACE_SPI_ID, 3, row.id_arg, row.id_opcode, 0, id.data()) < 0) return false;
        asked.push_back({row.id_opcode, row.id_arg, id});
        return true;
    }
};

const SpiModel* identify_asking_once(const KvxHost& h, const ExtraPartTable* extra, std::array<uint8_t, 3>& id,
                                     bool* read_failed) {
    IdAnswers answers;
    *read_failed = false;
    for (const SpiModel& row : spi_models) {
        if (!answers.of(h, row, id)) {
            *read_failed = true;
            return nullptr;
        }
        if (spirom_id_matches(row, id.data())) return &row;
    }
    if (extra == nullptr) return nullptr;
    for (const auto& p : extra->parts) {
        if (!answers.of(h, p->row, id)) {
            *read_failed = true;
            return nullptr;
        }
        if (spirom_id_matches(p->row, id.data())) return &p->row;
    }
    return nullptr;
}

}  // namespace

kvx_status identify_flash(const KvxHost& h, FlashControl control, FlashPart* part, const ExtraPartTable* extra) {
    *part = FlashPart{};
    if (control == FlashControl::prepare) (void)interctl_send_command(h, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x80, 0);
    std::array<uint8_t, 3> id{};
    bool read_failed = false;
    const SpiModel* row = identify_asking_once(h, extra, id, &read_failed);
    if (row != nullptr && extra != nullptr)
        if (const ExtraPart* e = extra->find(row)) part->parts_file = e->file + ":" + std::to_string(e->line);
    if (row == nullptr) return KVXT_UNMATCH;
    part->row = row;
    part->id = id;  // the answer the row matched
    if (control == FlashControl::prepare && row->protect_control)
        (void)interctl_send_command(h, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x20, 0);
    return KVXT_SUCCESS;
}

kvx_status read_rom(const KvxHost& h, uint32_t offset, std::span<uint8_t> out, const Progress& progress) {
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (uint32_t done = 0; done < total;) {
        uint32_t n = total - done < kReadStep ? total - done : kReadStep;
        kvx_status st = interctl_read_rom(h, offset + done, n, out.data() + done);
        if (st < 0) return st;
        done += n;
        if (progress) progress(done, total);
    }
    return KVXT_SUCCESS;
}

}  // namespace hostio
