// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/spirom/extra_parts.h"

#include "lib/interctl/mailbox.h"

const SpiModel* spirom_identify_extra(const KvxHost& host, const ExtraPartTable& table) {
    for (const auto& p : table.parts) {
        uint8_t answer[3] = {0, 0, 0};
        if (interctl_read_memory(host, SPACE_SPI_ID, 3, p->row.id_arg, p->row.id_opcode, 0, answer) < 0)
            return nullptr;
        if (spirom_id_matches(p->row, answer)) return &p->row;
    }
    return nullptr;
}

const SpiModel* spirom_init_with(const KvxHost& host, const ExtraPartTable& table) {
    (void)interctl_send_command(host, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x80, 0);
    const SpiModel* part = spirom_identify(host);
    if (part == nullptr) part = spirom_identify_extra(host, table);
    return spirom_prepare(host, part);
}

kvx_status spirom_read_id_answer(const KvxHost& host, IdAnswer* out) {
    static constexpr std::array<std::array<uint8_t, 2>, 4> kAsk = {{{0x9F, 0}, {0x90, 3}, {0xAB, 3}, {0x15, 0}}};
    IdAnswer first;
    for (size_t i = 0; i < kAsk.size(); ++i) {
        IdAnswer a;
        a.opcode = kAsk[i][0];
        a.arg = kAsk[i][1];
        kvx_status st = interctl_read_memory(host, SPACE_SPI_ID, 3, a.arg, a.opcode, 0, a.id.data());
        if (st < 0) return st;
        if (i == 0) first = a;
        const bool ones = a.id[0] == 0xFF && a.id[1] == 0xFF && a.id[2] == 0xFF;
        const bool zeros = a.id[0] == 0 && a.id[1] == 0 && a.id[2] == 0;
        if (!ones && !zeros) {
            *out = a;
            return KVXT_SUCCESS;
        }
    }
    *out = first;
    return KVXT_SUCCESS;
}
