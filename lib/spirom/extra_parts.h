// SPDX-License-Identifier: GPL-2.0-or-later
// Identification with the rows of parts files, for our own tools: the
// built-in table first, the extra rows only when no built-in row answers.
#pragma once
#include <array>
#include <cstdint>

#include "base/host.h"
#include "base/status.h"
#include "lib/spirom/parts_file.h"

// The first extra row whose ID instruction gets its ID back, or none.
const SpiModel* spirom_identify_extra(const KvxHost& host, const ExtraPartTable& table);
// spirom_init over both tables.
const SpiModel* spirom_init_with(const KvxHost& host, const ExtraPartTable& table);

// What an unknown part answers: the first of the ID instructions (0x9f, then
// 0x90, 0xab, 0x15 with the arguments the table uses) whose answer is neither
// all ones nor all zeros, else the 0x9f answer.
struct IdAnswer {
    uint8_t opcode = 0x9F, arg = 0;
    std::array<uint8_t, 3> id{};
};
kvx_status spirom_read_id_answer(const KvxHost& host, IdAnswer* out);
