// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated machine: a PCI bus decoding configuration mechanism #1,
// the functions of the machine file on it, the controllers among them,
// and the virtual clock.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/controller.h"
#include "sim/machine_file.h"

namespace sim {

class Machine {
public:
    Machine() = default;
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Parses the machine file, opens the trace named by `trace_path` (may be
    // empty) and starts every controller. On failure `error` says why.
    bool load(const std::string& path, const std::string& trace_path, std::string& error);

    void out32(uint16_t port, uint32_t value);
    void out8(uint16_t port, uint8_t value);
    void out16(uint16_t port, uint16_t value);
    uint8_t in8(uint16_t port);
    uint16_t in16(uint16_t port);
    uint32_t in32(uint16_t port);

    uint32_t clock_ms() const { return static_cast<uint32_t>(timeline_.now() / 1000000u); }
    void delay_ms(uint32_t ms) { timeline_.advance(uint64_t(ms) * 1000000u); }
    void delay_us(uint32_t us) { timeline_.advance(uint64_t(us) * 1000u); }
    void spin(uint32_t iterations) { timeline_.advance(uint64_t(iterations) * kSpinIterationNs); }

    // Several hosts at once, one worker thread each (see sim/clock.h): the
    // main thread announces them, each enters and leaves on its own thread.
    void workers_start(unsigned count) { timeline_.workers_start(count); }
    void order_bus() { timeline_.order_bus(); }
    void worker_enter() { timeline_.worker_enter(); }
    void worker_leave() { timeline_.worker_leave(); }

    // Ends the run: writes changed ROMs whole once more and the trace's stats
    // line. False, with `error`, when a change to a ROM did not reach its
    // file (unsaved()).
    bool finish(std::string& error);

    // Names the program in the one stderr line said when a ROM file cannot
    // take a change ("PROGRAM: simulated machine: ..."). Empty: no name.
    void set_program(const std::string& name) { program_ = name; }
    // Before load: a machine that is only looked at (kvx9306sim dump)
    // creates no missing ROM file; such a part reads as blank.
    void set_look_only() { look_only_ = true; }
    // A change to a ROM was kept in memory only: the run must not end as a success.
    bool unsaved() const { return unsaved_.load(); }
    // Why a change to the ROM of the controller at that address was not
    // kept ("ROM file F cannot be written (...)"); a negative bus: of any
    // controller. Empty when every change was kept.
    std::string unsaved_problem(int bus, int device, int function) const;

    // The calling thread's time and the run's counters.
    SimClock clock() const { return timeline_.snapshot(); }
    const Timeline& timeline() const { return timeline_; }
    const MachineConfig& config() const { return config_; }

    // The sysfs twin serves programs that measure real time: from here on the
    // clock is the monotonic clock, and busy times take their real length.
    void use_real_time();

private:
    struct Function {
        FunctionConfig config;
        std::array<uint8_t, 256> space{};  // plain functions
        std::unique_ptr<Controller> controller;
        std::string unsaved;  // the first change its ROM file did not take (under problems_mu_)
    };
    uint32_t data_read(uint16_t port, unsigned size);
    void data_write(uint16_t port, unsigned size, uint32_t value);
    Function* addressed();
    void tick();

    MachineConfig config_;
    std::vector<Function> functions_;
    std::array<uint32_t, 65536> index_{};  // bus << 8 | devfn -> function index + 1
    uint32_t& address() { return address_latch(timeline_.id()); }  // this thread's 0xCF8
    Timeline timeline_;
    std::FILE* trace_ = nullptr;
    std::string program_;
    bool look_only_ = false;
    std::atomic<bool> unsaved_{false};
    mutable std::mutex problems_mu_;
};

}  // namespace sim
