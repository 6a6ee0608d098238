// SPDX-License-Identifier: GPL-2.0-or-later
// The back ends behind the seam. Each start function prints its own
// one-line reason on stderr and returns nullptr when it cannot start.
#pragma once
#include "platform/platform.h"

const PlatformOps* backend_sim_start(const char* program, const char* machine_file);
const PlatformOps* backend_sysfs_start(const char* program);
const PlatformOps* backend_conf1_start(const char* program);

// Host clock helpers shared by the two hardware back ends.
uint32_t host_clock_ms();
void host_delay_ms(uint32_t ms);
void host_delay_us(uint32_t us);
void host_spin(uint32_t iterations);
