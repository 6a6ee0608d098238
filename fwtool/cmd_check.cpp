// Not built yet: each command ends with one line and a non-zero status.
#include <cstdio>

#include "fwtool/commands.h"

kvx_status do_check_fw_version_all() {
    std::printf("/T is not available yet\n");
    return KVXT_INVALID_PARAMETER;
}

