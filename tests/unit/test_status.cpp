// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>

#include "base/status.h"

TEST(StatusMessage, EveryCodeAndTheUnknownOnes) {
    const struct {
        kvx_status code;
        const char* text;
    } cases[] = {
        {KVXT_SUCCESS, "Unknown error"},         {KVXT_IO_ERROR, "Transfer error"},
        {KVXT_NO_DEVICE, "Unknown error"},       {KVXT_UNMATCH, "UNMATCH"},
        {KVXT_ENTITY_NOT_FOUND, "Entity not found"}, {KVXT_FILE_NOT_FOUND, "File not found"},
        {KVXT_DATA_NOT_MATCH, "Data not match"}, {KVXT_RESET_FAIL, "RESET fail"},
        {KVXT_INSUFFICIENT_MEMORY, "Insufficient memory"}, {KVXT_TIMEOUT, "Operation timed out"},
        {KVXT_INVALID_PARAMETER, "Invalid parameter"}, {-11, "Unknown error"},
        {1, "Unknown error"},                    {INT32_MIN, "Unknown error"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(status_message(c.code)), c.text) << c.code;
}
