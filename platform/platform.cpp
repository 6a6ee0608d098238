// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/backends.h"
#include "platform/drivers.h"
#include "platform/mailbox_record.h"

namespace {

struct PlatformState {
    const PlatformOps* ops = nullptr;
    const char* program = "program";
    bool finished = false;
};
PlatformState g_platform;

}  // namespace

int platform_start(const char* program) {
    g_platform.program = program;
    g_platform.finished = false;
    mbox_records_forget();  // records belong to the back end they were opened on
    const char* sim = std::getenv("KVX_SIM");
    if (sim != nullptr && sim[0] != '\0') {
        g_platform.ops = backend_sim_start(program, sim);
        return g_platform.ops ? 0 : PLATFORM_START_FAILED;
    }
    const char* method = std::getenv("KVX_PCI_ACCESS");
    if (method == nullptr || method[0] == '\0' || std::strcmp(method, "linux-sysfs") == 0) {
        g_platform.ops = backend_sysfs_start(program);
        if (g_platform.ops) drivers_adopt_left();
    } else if (std::strcmp(method, "intel-conf1") == 0) {
        g_platform.ops = backend_conf1_start(program);
    } else {
        std::fprintf(stderr,
                     "%s: KVX_PCI_ACCESS: unknown access method '%s' (use linux-sysfs or intel-conf1)\n",
                     program, method);
        return PLATFORM_START_FAILED;
    }
    return g_platform.ops ? 0 : PLATFORM_START_FAILED;
}

void platform_finish() {
    if (g_platform.ops && !g_platform.finished) {
        g_platform.finished = true;
        if (g_platform.ops->finish) g_platform.ops->finish();
    }
    mbox_records_forget();
}

void platform_install(const PlatformOps* ops) {
    g_platform.ops = ops;
    g_platform.finished = false;
    mbox_records_forget();
}

const PlatformOps* platform_current() { return g_platform.ops; }
const char* platform_program() { return g_platform.program; }

// Without a back end the bus is empty: reads float high, writes go nowhere.
void plat_out32(uint16_t port, uint32_t value) {
    if (g_platform.ops) g_platform.ops->out32(port, value);
}
void plat_out8(uint16_t port, uint8_t value) {
    if (g_platform.ops) g_platform.ops->out8(port, value);
}
uint8_t plat_in8(uint16_t port) { return g_platform.ops ? g_platform.ops->in8(port) : 0xFF; }
uint16_t plat_in16(uint16_t port) { return g_platform.ops ? g_platform.ops->in16(port) : 0xFFFF; }
uint32_t plat_in32(uint16_t port) { return g_platform.ops ? g_platform.ops->in32(port) : 0xFFFFFFFFu; }
uint32_t plat_clock_ms() { return g_platform.ops ? g_platform.ops->clock_ms() : 0; }
void plat_delay_ms(uint32_t ms) {
    if (g_platform.ops) g_platform.ops->delay_ms(ms);
}
void plat_spin(uint32_t iterations) {
    if (g_platform.ops) g_platform.ops->spin(iterations);
}

unsigned plat_max_workers() { return g_platform.ops && g_platform.ops->single_address_port ? 1u : 0u; }
void plat_workers_start(unsigned count) {
    if (g_platform.ops && g_platform.ops->workers_start) g_platform.ops->workers_start(count);
}
void plat_worker_enter() {
    if (g_platform.ops && g_platform.ops->worker_enter) g_platform.ops->worker_enter();
}
void plat_worker_leave() {
    if (g_platform.ops && g_platform.ops->worker_leave) g_platform.ops->worker_leave();
}
void plat_delay_us(uint32_t us) {
    if (!g_platform.ops) return;
    if (g_platform.ops->delay_us) g_platform.ops->delay_us(us);
    else g_platform.ops->delay_ms((us + 999) / 1000);
}
