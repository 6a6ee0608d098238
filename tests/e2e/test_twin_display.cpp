// SPDX-License-Identifier: GPL-2.0-or-later
// /D, /B, /E, /T and pcimatch, with faults among them, through linux-sysfs
// against a mounted sysfs twin: the same as in-process, byte for byte.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;
using twincase::TwinTable;

// Cases append further key lines straight to this text, as in k607 + "fault_flaky = 3\n", so it
// has to stay a single section and end in a newline. The register list serves both /B and /E: the
// other controller in the /B case sets the first six addresses, those in the /E case only e241.
const std::string k607 =
    "[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6071\nsubsystem_vendor = 0x1234\nsubsystem = 0x5678\n"
    "fw_version = 12 34 56 01 02 03\n"
    "registers = f3d0:5a fa94:3c f201:01 f3fb:0f f281:02 f3d1:03 e241:2a\n";
// Not a controller: alone it is the whole machine of D_no_host, which expects 252, and elsewhere
// it stands in front of one.
const std::string kBridge = "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x060000\n";

// The extra text lands inside the new section, so each of its lines needs its own newline, or a
// section joined after it would run into the last key.
std::string ctl(const std::string& bdf, const std::string& device, const std::string& extra = "") {
    return "[pci " + bdf + "]\nvendor = 0x1e4c\ndevice = " + device + "\n" + extra;
}

// Must agree with kRunning: 190218 stands for the bytes 19 02 18, and 10203 for 01 02 03 with the
// leading zero dropped. The two IDs are written without and with 0x.
const std::string kCfg = "[Custom]\nFWVERSION1 = 190218\nFWVERSION2 = 10203\nCheckSVID = 1E4C\nCheckSSID = 0x1234\n";
const std::string kRunning = "fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1E4C\nsubsystem = 0x1234\n";

// Each case gives a name, the machine text, extra files by name, the arguments, the expected exit
// status and, for pcimatch, the program. A match there expects 1, not 0. Names must be unique and
// hold only letters, digits and underscores, as googletest requires of parameter names.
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

}  // namespace
