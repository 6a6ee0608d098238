// SPDX-License-Identifier: GPL-2.0-or-later
// /V /C and /C through linux-sysfs against a mounted sysfs twin: the same output,
// status, ROM files and requests as in-process.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;
using twincase::controller;
using twincase::image;

using twincase::k128K;
using twincase::k64K;

std::string corrupted(std::string rom, size_t at) {
    rom[at] = static_cast<char>(rom[at] ^ 0x01);
    return rom;
}

INSTANTIATE_TEST_SUITE_P(
    TwinVerify, TwinTable,
    testing::Values(
        Case{"V_C_valid_image_on_a_64K_part", controller("03:00.0", "0x6070", k64K, "64K", "ctl.rom"),
             {{"ctl.rom", image(0, 0x1000, 0x10000)}}, {"/V", "/C"}, 0},
        Case{"C_corrupted_image_on_a_64K_part", controller("03:00.0", "0x6070", k64K, "64K", "ctl.rom"),
             {{"ctl.rom", corrupted(image(0, 0x1000, 0x10000), testsupport::layout_of({}).body_at + 5)}}, {"/C"},
             255}),
    twincase::case_name);

}  // namespace
