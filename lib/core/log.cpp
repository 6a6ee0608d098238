// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/core/log.h"

ToolLog g_tool_log;
