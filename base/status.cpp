// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/status.h"

const char* status_message(kvx_status status) {
    switch (status) {
        case KVXT_IO_ERROR: return "Transfer error";
        case KVXT_UNMATCH: return "UNMATCH";
        case KVXT_ENTITY_NOT_FOUND: return "Entity not found";
        case KVXT_FILE_NOT_FOUND: return "File not found";
        case KVXT_DATA_NOT_MATCH: return "Data not match";
        case KVXT_RESET_FAIL: return "RESET fail";
        case KVXT_INSUFFICIENT_MEMORY: return "Insufficient memory";
        case KVXT_TIMEOUT: return "Operation timed out";
        case KVXT_INVALID_PARAMETER: return "Invalid parameter";
        default: return "Unknown error";
    }
}
