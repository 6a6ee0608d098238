#include "lib/core/log.h"

ToolLog g_tool_log;
