// SPDX-License-Identifier: GPL-2.0-or-later
// /U of a 128 KB image through linux-sysfs against a mounted sysfs twin: the
// same output, status, ROM and requests as in-process. About 20 s
// of real time: each of its million configuration accesses crosses the kernel.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;
using twincase::image;

INSTANTIATE_TEST_SUITE_P(
    TwinUpdate, TwinTable,
    testing::Values(
        // A 708-family image filling a 128 KB part.
        Case{"U_128K_image_on_a_128K_part",
             "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\nflash_id = c2 20 11\nflash_size = 128K\n"
             "rom = ctl.rom\nchip_byte = 0x53\n",
             {{"fw.bin", image(1, 0x18000, 0x20000, 2)}}, {"/U", "fw.bin"}, 0}),
    twincase::case_name);

}  // namespace
