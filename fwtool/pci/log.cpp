#include "fwtool/pci/log.h"

ToolLog g_tool_log;
