// SPDX-License-Identifier: GPL-2.0-or-later
// Status codes of every routine that can fail, and their message texts.
#pragma once
#include <cstdint>

using kvx_status = int32_t;

constexpr kvx_status KVXT_SUCCESS = 0;
constexpr kvx_status KVXT_IO_ERROR = -1;
constexpr kvx_status KVXT_NO_DEVICE = -2;
constexpr kvx_status KVXT_UNMATCH = -3;
constexpr kvx_status KVXT_ENTITY_NOT_FOUND = -4;
constexpr kvx_status KVXT_FILE_NOT_FOUND = -5;
constexpr kvx_status KVXT_DATA_NOT_MATCH = -6;
constexpr kvx_status KVXT_RESET_FAIL = -7;
constexpr kvx_status KVXT_INSUFFICIENT_MEMORY = -8;
constexpr kvx_status KVXT_TIMEOUT = -9;
constexpr kvx_status KVXT_INVALID_PARAMETER = -10;

const char* status_message(kvx_status status);
