// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine behind the seam.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/backends.h"
#include "platform/replay.h"
#include "base/environment.h"
#include "sim/machine.h"

namespace {

struct SimBackend {
    std::unique_ptr<sim::Machine> owner;
    sim::Machine* machine = nullptr;  // owner's, kept plain: every port access goes through it
    const char* program = "";
};
SimBackend g_sim;

void sim_out32(uint16_t port, uint32_t value) { g_sim.machine->out32(port, value); }
void sim_out8(uint16_t port, uint8_t value) { g_sim.machine->out8(port, value); }
uint8_t sim_in8(uint16_t port) { return g_sim.machine->in8(port); }
uint16_t sim_in16(uint16_t port) { return g_sim.machine->in16(port); }
uint32_t sim_in32(uint16_t port) { return g_sim.machine->in32(port); }
uint32_t sim_clock_ms() { return g_sim.machine->clock_ms(); }
void sim_delay_ms(uint32_t ms) { g_sim.machine->delay_ms(ms); }
void sim_spin(uint32_t n) { g_sim.machine->spin(n); }
void sim_delay_us(uint32_t us) { g_sim.machine->delay_us(us); }
void sim_workers_start(unsigned count) { g_sim.machine->workers_start(count); }
void sim_worker_enter() { g_sim.machine->worker_enter(); }
void sim_worker_leave() { g_sim.machine->worker_leave(); }
// A change the ROM file did not take was said when it happened; the run
// then ends with status 2 whatever the command returned, as a change that
// was not kept is never a success.
void sim_finish() {
    std::string error;
    if (g_sim.machine->finish(error) && !g_sim.machine->unsaved()) return;
    std::fflush(nullptr);
    std::exit(PLATFORM_CHANGE_NOT_KEPT);
}

std::string sim_change_not_kept(const KvxHost* host) {
    return host ? g_sim.machine->unsaved_problem(host->bus, host->device, host->function)
                : g_sim.machine->unsaved_problem(-1, 0, 0);
}

const PlatformOps kSimOps = {.name = "sim",
                             .out32 = sim_out32,
                             .out8 = sim_out8,
                             .in8 = sim_in8,
                             .in16 = sim_in16,
                             .in32 = sim_in32,
                             .clock_ms = sim_clock_ms,
                             .delay_ms = sim_delay_ms,
                             .spin = sim_spin,
                             .finish = sim_finish,
                             .workers_start = sim_workers_start,
                             .worker_enter = sim_worker_enter,
                             .worker_leave = sim_worker_leave,
                             .delay_us = sim_delay_us,
                             .single_address_port = false,
                             .simulated = true,
                             .change_not_kept = sim_change_not_kept};

}  // namespace

const PlatformOps* backend_sim_start(const char* program, const char* machine_file) {
    // A record of a real machine's run is served as recorded.
    if (is_record_file(machine_file)) return backend_replay_start(program, machine_file);
    g_sim.program = program;
    g_sim.owner = std::make_unique<sim::Machine>();
    g_sim.machine = g_sim.owner.get();
    g_sim.machine->set_program(program);
    const char* trace = kvx_env(KvxVar::sim_trace);
    const char* bus = kvx_env(KvxVar::sim_bus);
    if (bus && std::string(bus) != "first-come" && std::string(bus) != "ordered") {
        platform_start_refused(program, "simulated machine: %s is '%s'; it takes first-come or ordered",
                               kvx_var_name(KvxVar::sim_bus), bus);
        g_sim.machine = nullptr;
        g_sim.owner.reset();
        return nullptr;
    }
    if (bus && std::string(bus) == "ordered") g_sim.machine->order_bus();
    std::string error;
    if (!g_sim.machine->load(machine_file, trace ? trace : "", error)) {
        platform_start_refused(program, "simulated machine: %s", error.c_str());
        g_sim.machine = nullptr;
        g_sim.owner.reset();
        return nullptr;
    }
    return &kSimOps;
}
