// SPDX-License-Identifier: GPL-2.0-or-later
// The command routines of KVX9306FWDL; each returns a status code.
#pragma once
#include "base/status.h"

kvx_status do_update_fw(const char* file_name);
kvx_status do_verify_fw_all();
kvx_status do_blank_spirom_all();
kvx_status do_create_fw_text_all();
kvx_status do_check_fw_version_all();
kvx_status do_display_version();
kvx_status do_display_registers();
kvx_status do_display_pcie_link();

// The program: options, title, /L and /P, one command. Returns the status
// that becomes the exit code (modulo 256).
int kvx_main(int argc, char** argv);
