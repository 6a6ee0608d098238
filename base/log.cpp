// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/log.h"

ToolLog g_tool_log;
