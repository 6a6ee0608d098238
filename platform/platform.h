// SPDX-License-Identifier: GPL-2.0-or-later
// The seam between the programs and the machine: the PCI configuration
// ports (0xCF8 and 0xCFC-0xCFF), the millisecond clock and delay, and
// busy-wait spins. Only the configuration accessors touch the ports; the
// clock, delay and spins are also used above them (mailbox time limits,
// reset and write-protection pauses, erase pacing). Back ends fill their
// PlatformOps by field name: several entries share one type.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "base/host.h"

// One back end's table of operations, chosen once at start-up.
struct PlatformOps {
    const char* name;
    void (*out32)(uint16_t port, uint32_t value);
    void (*out8)(uint16_t port, uint8_t value);
    uint8_t (*in8)(uint16_t port);
    uint16_t (*in16)(uint16_t port);
    uint32_t (*in32)(uint16_t port);
    uint32_t (*clock_ms)();          // elapsed milliseconds
    void (*delay_ms)(uint32_t ms);   // wait at least ms milliseconds
    void (*spin)(uint32_t iterations);  // an empty loop of that many turns
    void (*finish)();                // end of run: flush what the back end holds
    // Several hosts at once, one worker thread each; every thread keeps its
    // own address latch. Null where the back end needs no word of it.
    void (*workers_start)(unsigned count) = nullptr;  // the main thread, before starting them
    void (*worker_enter)() = nullptr;                 // on the worker's thread, first
    void (*worker_leave)() = nullptr;                 // on the worker's thread, last
    // Wait at least us microseconds (null: whole milliseconds by delay_ms).
    void (*delay_us)(uint32_t us) = nullptr;
    // One address port shared by the whole machine (real port I/O): hosts
    // can only be worked on one after the other.
    bool single_address_port = false;
    // What the back end's functions are, asked instead of its name:
    // the kernel's own, each with a sysfs folder (a driver to unbind) ...
    bool kernel_drivers = false;
    // ... the sysfs PCI folder whose devices/ holds each function's config
    // file, on which the mailbox records are kept (null: none) ...
    std::string (*sysfs_folder)() = nullptr;
    // ... or the simulated machine's.
    bool simulated = false;
    // The first function slot (bus << 8 | device << 3 | function) at or
    // after `slot` that may be present, PCI_SLOTS when none is: a back end
    // that knows which functions exist (linux-sysfs lists them) lets a bus
    // scan pass over the others, whose reads answer all ones and touch
    // nothing. Null: every slot may be present, and a scan reads each.
    uint32_t (*next_present)(uint32_t slot) = nullptr;
    // Why a change to the storage behind a host was not kept (the simulated
    // machine's ROM file); null host: any. Null op: every change is kept.
    std::string (*change_not_kept)(const KvxHost* host) = nullptr;
};

// One PCI function's address in domain 0. Only the low bits of each part
// count where an address is formed (8 bus, 5 device, 3 function bits).
struct PciAddr {
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
};
// "0000:BB:DD.F", as lspci -D and sysfs name it.
std::string pci_addr_name(const PciAddr& at);

// The I/O ports of the configuration mechanism.
constexpr uint16_t PORT_CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t PORT_CONFIG_DATA = 0xCFC;
constexpr bool is_config_data_port(uint16_t port) {
    return port >= PORT_CONFIG_DATA && port <= PORT_CONFIG_DATA + 3;
}

// The real back ends, as KVX_PCI_ACCESS names them (pciutils' pci_methods):
// the first is the default. The simulated machine is chosen by KVX_SIM.
struct PlatformBackend {
    const char* name;
    const char* help;
    const PlatformOps* (*start)(const char* program);
};
std::span<const PlatformBackend> platform_backends();

// Exit status for a back end that cannot start (bad machine file, no port
// access, unknown access method).
constexpr int PLATFORM_START_FAILED = 2;

// Picks the back end from the environment (KVX_SIM, KVX_PCI_ACCESS) and
// starts it. On failure prints one line on stderr naming the program, the
// back end and the reason, and returns PLATFORM_START_FAILED; 0 when ready.
int platform_start(const char* program);

// The reason of the last start that failed, as its stderr line gave it
// (without the program's name and line end), for a front end that reports
// in its own format; "" when none failed.
const std::string& platform_start_reason();
// Prints "PROGRAM: REASON" on stderr and keeps REASON for platform_start_reason().
void platform_start_refused(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Exit status of a run on the simulated machine whose change to a ROM file
// could not be kept, whatever the command returned.
constexpr int PLATFORM_CHANGE_NOT_KEPT = 2;

// Ends the run: the simulated machine finishes its ROM files and the
// trace's stats line. When a ROM change could not be kept (said on stderr
// when it happened) the process ends here, stdio flushed, with
// PLATFORM_CHANGE_NOT_KEPT. Safe to call more than once.
void platform_finish();
// Why a change to the ROM of `host` (null: of any host) was not kept, before
// platform_finish ends the run for it; empty when kept.
std::string platform_change_not_kept(const KvxHost* host);

// Called whenever the back end changes (start, finish, install), to drop what
// was opened on the old one (the mailbox records). Registered by its owner
// before it opens anything; one only.
void platform_on_backend_change(void (*forget)());

// Tests put their own table in place (a scripted device, a fake clock).
void platform_install(const PlatformOps* ops);
const PlatformOps* platform_current();

// The program name used in back-end error lines.
const char* platform_program();

void plat_out32(uint16_t port, uint32_t value);
void plat_out8(uint16_t port, uint8_t value);
uint8_t plat_in8(uint16_t port);
uint16_t plat_in16(uint16_t port);
uint32_t plat_in32(uint16_t port);
uint32_t plat_clock_ms();
void plat_delay_ms(uint32_t ms);
void plat_spin(uint32_t iterations);
// Bus, device and function slots of domain 0; see PlatformOps::next_present.
constexpr uint32_t PCI_SLOTS = 256 * 32 * 8;
uint32_t plat_next_present(uint32_t slot);

// Workers: see PlatformOps. plat_max_workers() is 1 on a back end with a
// single address port, else 0 (no bound).
unsigned plat_max_workers();
void plat_delay_us(uint32_t us);
void plat_workers_start(unsigned count);
void plat_worker_enter();
void plat_worker_leave();
