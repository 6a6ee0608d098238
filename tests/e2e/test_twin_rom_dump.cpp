// SPDX-License-Identifier: GPL-2.0-or-later
// /A and /F through linux-sysfs against a mounted sysfs twin: the same output,
// status, ROM and dump files and requests as in-process.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;
using twincase::controller;
using twincase::image;

using twincase::k128K;
using twincase::k64K;

INSTANTIATE_TEST_SUITE_P(
    TwinDumpBlank, TwinTable,
    testing::Values(
        Case{"A_raw_dump_of_a_64K_part",
             controller("03:00.0", "0x6070", k64K, "64K", "ctl.rom", "fw_version = 19 02 18 01 02 03\n"),
             {{"ctl.rom", image(0, 0x1000, 0x10000, 3)}}, {"/A"}, 0},
        Case{"F_blank_a_128K_part", controller("02:00.0", "0x7080", k128K, "128K", "ctl.rom"),
             {{"ctl.rom", image(1, 0x1000, 0x20000)}}, {"/F"}, 0}),
    twincase::case_name);

}  // namespace
