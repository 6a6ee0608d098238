// SPDX-License-Identifier: GPL-2.0-or-later
// The programs through linux-sysfs against a mounted sysfs twin: the same
// output, status, ROM and dump files and requests as in-process, byte for
// byte, one table of cases (each case mounts a twin of its own).
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;
using twincase::controller;
using twincase::image;
using twincase::k128K;
using twincase::k64K;

// /D, /B, /E, /T and pcimatch, with faults among them, through linux-sysfs against a mounted sysfs twin: the same as in-process, byte for byte.
const std::string k607 =
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\nsubsystem_vendor = 0x1234\nsubsystem = 0x5678\n"
    "fw_version = 12 34 56 01 02 03\n"
    "registers = f3d0:5a fa94:3c f201:01 f3fb:0f f281:02 f3d1:03 e241:2a\n";
const std::string kBridge = "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x060000\n";

std::string ctl(const std::string& bdf, const std::string& device, const std::string& extra = "") {
    return "[pci " + bdf + "]\nvendor = 0x1e4c\ndevice = " + device + "\n" + extra;
}

const std::string kCfg = "[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 10203\nCheckSVID = 1E4C\nCheckSSID = 0x1234\n";
const std::string kRunning = "fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1E4C\nsubsystem = 0x1234\n";

INSTANTIATE_TEST_SUITE_P(
    TwinDisplay, TwinTable,
    testing::Values(
        Case{"D_one_607_host", kBridge + k607, {}, {"/D"}, 0},
        // A controller the kernel's driver holds: the twin shows its driver link.
        Case{"D_607_host_with_a_driver", kBridge + k607 + "driver = xhci_hcd\n", {}, {"/D"}, 0},
        Case{"D_two_hosts_607_and_708",
             ctl("01:00.0", "0x6070", "link_status = 0x12\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x0001\n") +
                 ctl("04:00.1", "0x708c", "link_status = 0x00\nfw_version = 21 07 08 70 01 00\n"),
             {}, {"/D"}, 0},
        Case{"D_no_host", kBridge, {}, {"/D"}, 252},
        Case{"D_P_host_of_a_607_controller", k607 + ctl("06:00.0", "0x6070"), {}, {"/P", "3:0:0", "/D"}, 0},
        Case{"D_dead_controller", ctl("03:00.0", "0x6071", "fault_dead = yes\n"), {}, {"/D"}, 255},
        Case{"D_flaky_control_byte_recovers", k607 + "fault_flaky = 3\n", {}, {"/D"}, 0},
        // The one case here that waits for a time-out: 2 s of real time.
        Case{"D_no_reply_to_the_SSID_read", k607 + "fault_noreply = 3\n", {}, {"/D"}, 247},
        Case{"B_708_host_and_607_host",
             ctl("01:00.0", "0x708c", "registers = f3d0:01 fa94:02 f201:03 f3fb:04 f281:05 f3d1:06\n") + k607, {},
             {"/B"}, 0},
        Case{"E_three_hosts",
             k607 + ctl("01:00.0", "0x6070", "registers = e241:43\n") +
                 ctl("02:00.0", "0x7080", "registers = e241:12\n"),
             {}, {"/E"}, 0},
        Case{"E_dead_controller", ctl("03:00.0", "0x6071", "fault_dead = yes\n"), {}, {"/E"}, 255},
        Case{"T_two_hosts_pass_and_fail",
             ctl("03:00.0", "0x6070", kRunning) + ctl("04:00.0", "0x7080", "fw_version = 19 02 18 01 02 04\n"),
             {{"9306FW.CFG", kCfg}}, {"/T"}, 255},
        Case{"pcimatch_ok", kBridge + ctl("03:00.0", "0x6070", "subsystem_vendor = 0x1e4c\nsubsystem = 0x9306\n"),
             {}, {"6070", "1e4c", "9306", "1e4c"}, 1, "pcimatch"},
        Case{"pcimatch_failed", ctl("03:00.0", "0x6070") + ctl("05:00.0", "0x6070", "subsystem = 0x0001\n"), {},
             {"6070", "1e4c", "0001", "0000"}, 2, "pcimatch"}),
    twincase::case_name);

// /V /C and /C through linux-sysfs against a mounted sysfs twin: the same output, status, ROM files and requests as in-process.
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

// /A and /F through linux-sysfs against a mounted sysfs twin: the same output, status, ROM and dump files and requests as in-process.
INSTANTIATE_TEST_SUITE_P(
    TwinDumpBlank, TwinTable,
    testing::Values(
        Case{"A_raw_dump_of_a_64K_part",
             controller("03:00.0", "0x6070", k64K, "64K", "ctl.rom", "fw_version = 19 02 18 01 02 03\n"),
             {{"ctl.rom", image(0, 0x1000, 0x10000, 3)}}, {"/A"}, 0},
        Case{"F_blank_a_128K_part", controller("02:00.0", "0x7080", k128K, "128K", "ctl.rom"),
             {{"ctl.rom", image(1, 0x1000, 0x20000)}}, {"/F"}, 0}),
    twincase::case_name);

// /U of a 64 KB image through linux-sysfs against a mounted sysfs twin: the same output, status, ROM and requests as in-process.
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

// /U of a 128 KB image through linux-sysfs against a mounted sysfs twin: the same output, status, ROM and requests as in-process. About 20 s of real time: each of its million configuration accesses crosses the kernel.
INSTANTIATE_TEST_SUITE_P(
    TwinUpdate128K, TwinTable,
    testing::Values(
        // A 708-family image filling a 128 KB part.
        Case{"U_128K_image_on_a_128K_part",
             "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\nflash_id = c2 20 11\nflash_size = 128K\n"
             "rom = ctl.rom\nchip_byte = 0x53\n",
             {{"fw.bin", image(1, 0x18000, 0x20000, 2)}}, {"/U", "fw.bin"}, 0}),
    twincase::case_name);

// /U with a fault injected through linux-sysfs against a mounted sysfs twin: the same output, status, ROM and requests as in-process.
INSTANTIATE_TEST_SUITE_P(
    TwinUpdateFault, TwinTable,
    testing::Values(
        // The first programming run stores one byte wrong: the update's
        // compare finds it and the step is done again, in real time.
        Case{"U_36K_image_with_a_corrupted_programming_run",
             controller("03:00.0", "0x6070", "c2 20 10", "64K", "ctl.rom", "fault_corrupt_program = 1\n"),
             {{"fw.bin", image(0, 0x1000, 0x9000, 4)}}, {"/U", "fw.bin"}, 0}),
    twincase::case_name);

}  // namespace
