// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/platform.h"
#include "base/environment.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/backends.h"
#include "platform/drivers.h"
#include "platform/record.h"

namespace {

struct PlatformState {
    const PlatformOps* ops = nullptr;
    const char* program = "program";
    bool finished = false;
};
PlatformState g_platform;

constexpr PlatformBackend kBackends[] = {
    {"linux-sysfs", "the kernel's config files under /sys/bus/pci (KVX_SYSFS_PATH)", backend_sysfs_start},
    {"intel-conf1", "configuration mechanism #1 by port I/O (x86, root)", backend_conf1_start},
};

}  // namespace

namespace {
std::string g_start_reason;
std::atomic<void (*)()> g_backend_change{nullptr};

// What was opened on the back end belongs to it (the mailbox records).
void backend_changed() {
    if (auto forget = g_backend_change.load()) forget();
}
}  // namespace

void platform_on_backend_change(void (*forget)()) { g_backend_change.store(forget); }

const std::string& platform_start_reason() { return g_start_reason; }

void platform_start_refused(const char* program, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_start_reason = text;
    std::fprintf(stderr, "%s: %s\n", program, text);
}

int platform_start(const char* program) {
    g_platform.program = program;
    g_platform.finished = false;
    backend_changed();
    const char* record = kvx_env(KvxVar::record);
    if (const char* sim = kvx_env(KvxVar::sim)) {
        if (record != nullptr) {
            platform_start_refused(program, "%s records the real back ends, not the simulated machine (%s)",
                                   kvx_var_name(KvxVar::record), kvx_var_name(KvxVar::sim));
            return PLATFORM_START_FAILED;
        }
        g_platform.ops = backend_sim_start(program, sim);
        return g_platform.ops ? 0 : PLATFORM_START_FAILED;
    }
    const char* method = kvx_env(KvxVar::pci_access);
    const PlatformBackend* chosen = method == nullptr ? &kBackends[0] : nullptr;
    for (const PlatformBackend& b : kBackends)
        if (method != nullptr && std::strcmp(method, b.name) == 0) chosen = &b;
    if (chosen == nullptr) {
        std::string names;
        for (const PlatformBackend& b : kBackends) names += std::string(names.empty() ? "" : " or ") + b.name;
        platform_start_refused(program, "%s: unknown access method '%s' (use %s)", kvx_var_name(KvxVar::pci_access),
                               method, names.c_str());
        return PLATFORM_START_FAILED;
    }
    g_platform.ops = chosen->start(program);
    // Recording sits between the seam and the back end: nothing above it knows.
    if (g_platform.ops != nullptr && record != nullptr) g_platform.ops = record_start(program, record, g_platform.ops);
    // Drivers a killed run left unbound are taken over and bound again at the end.
    if (g_platform.ops != nullptr && g_platform.ops->kernel_drivers) drivers_adopt_left();
    return g_platform.ops ? 0 : PLATFORM_START_FAILED;
}

std::string platform_change_not_kept(const KvxHost* host) {
    const PlatformOps* ops = g_platform.ops;
    return ops && ops->change_not_kept ? ops->change_not_kept(host) : std::string();
}

void platform_finish() {
    if (g_platform.ops && !g_platform.finished) {
        g_platform.finished = true;
        if (g_platform.ops->finish) g_platform.ops->finish();
    }
    backend_changed();
}

void platform_install(const PlatformOps* ops) {
    g_platform.ops = ops;
    g_platform.finished = false;
    backend_changed();
}

const PlatformOps* platform_current() { return g_platform.ops; }

std::string pci_addr_name(const PciAddr& at) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", at.bus & 0xFF, at.device & 0x1F, at.function & 7);
    return name;
}
std::span<const PlatformBackend> platform_backends() { return kBackends; }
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

uint32_t plat_next_present(uint32_t slot) {
    if (slot >= PCI_SLOTS) return PCI_SLOTS;
    return g_platform.ops && g_platform.ops->next_present ? g_platform.ops->next_present(slot) : slot;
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
