// SPDX-License-Identifier: GPL-2.0-or-later
// main of KVX9306FWDL: options, title, the /L check, /P, one command.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "programs/KVX9306FWDL/commands.h"
#include "base/log.h"
#include "base/output.h"
#include "programs/KVX9306FWDL/options.h"
#include "lib/pci/host_table.h"

namespace {

// The program's name and version, first line of the title and of the usage.
constexpr const char* kToolTitle = "KVX9306Firmware Update Tool V1.2.3.3";

void show_usage() {
    out_printf(
        "%s\n"
        "Usage:KVX9306FWDL [option]...\n"
        "  /U filename\tUpdate firmware.\n"
        "  /C\t\tVerify firmware.\n"
        "  /D\t\tDisplay running firmware version and SSID/SVID.\n"
        "  /B\t\tDisplay Registers\n"
        "  /E\t\tDisplay PCIe link.\n"
        "  /T\t\tCheck running firmware version.\n"
        "  /A\t\tCreate SPI-ROM RAW data File.\n"
        "  /F\t\tBlank SPI-ROM.\n"
        "  /P\t\t  bus:device:function      assign activity device number \n"
        "  /L [number]\tLimit found hot number\n",
        kToolTitle);
}

// bus:device:function, each part optional; parts not given keep their values.
void parse_assign(const char* arg, int32_t* ibus, int32_t* idevice, int32_t* ifunction) {
    std::string copy(arg);
    size_t first = copy.find(':');
    if (first == std::string::npos) return;
    std::string bus = copy.substr(0, first);
    if (!bus.empty()) *ibus = parse_hex_clamped(bus.c_str());
    std::string rest = copy.substr(first + 1);
    if (!rest.empty()) *idevice = parse_hex_clamped(rest.c_str());
    size_t second = rest.find(':');
    if (second != std::string::npos) {
        std::string fn = rest.substr(second + 1);
        if (!fn.empty()) *ifunction = parse_hex_clamped(fn.c_str());
    }
}

enum Command { CMD_NONE_, U, D, B, C, T, A, F };

}  // namespace

int kvx_main(int argc, char** argv) {
    bool flags[8] = {};
    bool flag_e = false;
    const char* update_file = nullptr;
    bool flag_p = false, flag_l = false;
    int32_t ibus = -1, idevice = -1, ifunction = -1;
    int32_t expected_hosts = 0;

    out_printf("\n");

    OptionReader reader;
    reader.argc = argc;
    reader.argv = argv;
    for (char c; (c = option_next(reader)) != 0;) {
        if (c == '?' || c == ':') {
            show_usage();
            return 0;
        }
        int cmd = CMD_NONE_;
        switch (c) {
            case 'u': case 'U': cmd = U; break;
            case 'd': case 'D': cmd = D; break;
            case 'b': case 'B': cmd = B; break;
            case 'c': case 'C': cmd = C; break;
            case 't': case 'T': cmd = T; break;
            case 'a': case 'A': cmd = A; break;
            case 'f': case 'F': cmd = F; break;
            default: break;
        }
        if (cmd != CMD_NONE_) {
            for (int other = U; other <= F; ++other) {
                if (other != cmd && flags[other]) {
                    out_printf("Invalid parameter (/%c)\n", reader.letter);
                    return 1;
                }
            }
            flags[cmd] = true;
            if (cmd == U) update_file = reader.optarg;
            continue;
        }
        switch (c) {
            case 'e': case 'E': flag_e = true; break;
            case 'v': case 'V': g_tool_log.log_level++; break;
            case 'l': case 'L':
                if (log_level()) out_printf("assign number =%s\n", reader.optarg);
                expected_hosts = parse_hex_clamped(reader.optarg);
                flag_l = true;
                break;
            case 'p': case 'P':
                if (log_level()) out_printf("assign string =%s\n", reader.optarg);
                parse_assign(reader.optarg, &ibus, &idevice, &ifunction);
                out_printf("Target Device > Bus:0x%02X Device:0x%02X Function:0x%02X\n", static_cast<unsigned>(ibus),
                           static_cast<unsigned>(idevice), static_cast<unsigned>(ifunction));
                // lspci's BB:DD.F reads as no function at all: say which form /P takes.
                if (std::strchr(reader.optarg, '.') != nullptr)
                    std::fprintf(stderr,
                                 "KVX9306FWDL: /P takes bus:device:function in hex, such as /P 3:0:0; %s is lspci's "
                                 "form\n",
                                 reader.optarg);
                if (ibus > 255 || idevice > 31 || ifunction > 7) {
                    out_printf("Invalid parameter (%s)\n", reader.optarg);
                    return 1;
                }
                flag_p = true;
                break;
            default: break;
        }
    }

    if (argc == 1) {
        show_usage();
        return 0;
    }
    out_printf("%s\n\n", kToolTitle);
    if (flag_l) {
        host_table_refresh();
        int32_t found = host_count();
        if (found != expected_hosts) {
            out_printf("Error, found hosts number[%d] is dismatch your limitation[%d]\n", found, expected_hosts);
            return KVXT_UNMATCH;
        }
    }
    if (flag_p) {
        if (log_level())
            out_printf("Enter assign entry!!, ibus:%d, idevice:%d, ifunction:%d\n", ibus, idevice, ifunction);
        host_assign(ibus, idevice, ifunction);
    }
    if (flags[U]) return do_update_fw(update_file);
    if (flags[D]) return do_display_version();
    if (flags[B]) return do_display_registers();
    if (flags[C]) return do_verify_fw_all();
    if (flags[T]) return do_check_fw_version_all();
    if (flags[A]) return do_create_fw_text_all();
    if (flags[F]) return do_blank_spirom_all();
    if (flag_e) return do_display_pcie_link();
    return 0;
}
