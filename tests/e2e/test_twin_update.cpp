// SPDX-License-Identifier: GPL-2.0-or-later
// /U of a 64 KB image through linux-sysfs against a mounted sysfs twin: the
// same output, status, ROM and requests as in-process.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;
using twincase::image;

INSTANTIATE_TEST_SUITE_P(
    TwinUpdate, TwinTable,
    testing::Values(
        // A 607-family image on a 64 KB part over an older image, on a
        // controller the kernel's driver holds.
        Case{"U_64K_image_on_a_64K_part",
             "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n"
             "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nflash_id = c2 20 10\nflash_size = 64K\nrom = ctl.rom\n"
             "driver = xhci_hcd\n",
             {{"ctl.rom", image(0, 0x1000, 0x10000, 7)}, {"fw.bin", image(0, 0x1000, 0x10000, 1)}},
             {"/U", "fw.bin"}, 0}),
    twincase::case_name);

}  // namespace
