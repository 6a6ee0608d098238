// Not built yet: each command ends with one line and a non-zero status.
#include <cstdio>

#include "fwtool/commands.h"

kvx_status do_verify_fw_all() {
    std::printf("/C is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

kvx_status do_blank_spirom_all() {
    std::printf("/F is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

kvx_status do_create_fw_text_all() {
    std::printf("/A is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

