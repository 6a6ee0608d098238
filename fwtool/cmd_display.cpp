// Not built yet: each command ends with one line and a non-zero status.
#include <cstdio>

#include "fwtool/commands.h"

kvx_status do_display_version() {
    std::printf("/D is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

kvx_status do_display_registers() {
    std::printf("/B is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

kvx_status do_display_pcie_link() {
    std::printf("/E is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

