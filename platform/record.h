// SPDX-License-Identifier: GPL-2.0-or-later
// The recording layer (KVX_RECORD): between the seam and a real back end,
// it passes every access on and writes the configuration accesses to a
// record (platform/record_format.h), which kvx9306sim replay serves back.
#pragma once
#include "platform/platform.h"

// `inner` wrapped so that its configuration accesses are recorded to `path`;
// nullptr, with its one stderr line said, when the record cannot be created.
const PlatformOps* record_start(const char* program, const char* path, const PlatformOps* inner);
