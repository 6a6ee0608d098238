// SPDX-License-Identifier: GPL-2.0-or-later
// The verbosity of the run: raised by each /V, never lowered.
#pragma once
#include <cstdint>

struct ToolLog {
    int32_t log_level = 0;
};
extern ToolLog g_tool_log;

inline int32_t log_level() { return g_tool_log.log_level; }
