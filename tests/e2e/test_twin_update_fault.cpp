// SPDX-License-Identifier: GPL-2.0-or-later
// /U with a fault injected through linux-sysfs against a mounted sysfs twin:
// the same output, status, ROM and requests as in-process.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;
using twincase::controller;
using twincase::image;

INSTANTIATE_TEST_SUITE_P(
    TwinUpdate, TwinTable,
    testing::Values(
        // The first programming run stores one byte wrong: the update's
        // compare finds it and the step is done again, in real time.
        Case{"U_36K_image_with_a_corrupted_programming_run",
             controller("03:00.0", "0x6070", "c2 20 10", "64K", "ctl.rom", "fault_corrupt_program = 1\n"),
             {{"fw.bin", image(0, 0x1000, 0x9000, 4)}}, {"/U", "fw.bin"}, 0}),
    twincase::case_name);

}  // namespace
