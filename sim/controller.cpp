// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated controller. Requests are carried out in full when their
// second half is handed over; the mailbox then shows the busy bit until
// the virtual clock has passed the request's busy time, so the state the
// tool can observe is the same as on a part that works in the background.
#include "sim/controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim/flash_timing.h"
#include "sim/nor_flash.h"
#include "sim/rom_file.h"
#include "sim/sim_image.h"

namespace sim {

// Each line is one write to the file opened for appending: it reaches the
// file as its request is carried out (a run that is killed leaves every
// line up to that request), whole, and without a lock that the hosts
// worked on at once would queue on.
void trace_write(std::FILE* trace, const char* line, int n) {
    if (n <= 0) return;
    const size_t len = std::min(static_cast<size_t>(n), std::strlen(line));
    for (ssize_t w; (w = ::write(fileno(trace), line, len)) < 0 && errno == EINTR;) {
    }
}

namespace {

// Configuration offsets of the mailbox.
constexpr uint8_t MBOX_CTRL = 0xE0;
constexpr uint8_t MBOX_READ = 0xF0;
constexpr uint8_t MBOX_WRITE = 0xF8;
constexpr uint8_t MBOX_WRITE_BUSY = 0x02;
constexpr uint8_t MBOX_READ_READY = 0x01;

// Busy times (see docs/simulator.md); the flash part's own are in sim/flash_timing.h.
constexpr uint64_t kHalfTakeNs = 2'000;  // taking one request half
constexpr uint8_t SPI_READ_STATUS = 0x05;  // the status read, the one instruction a status-write cycle takes
constexpr uint8_t NOR_STATUS_WIP = 0x01;  // write in progress

constexpr uint8_t SPACE_SPI_ROM = 0x10;
constexpr uint8_t SPACE_SPI_ID = 0x20;

constexpr uint32_t kSpace12Size = 0x10000;
constexpr uint32_t kSpace8Size = 0x1000;
constexpr uint32_t kVersionAddr = 0x80;
constexpr uint32_t kLinkAddr = 0xE241;
constexpr uint32_t kHalfSpeedAddr = 0xF341;

struct FamilyAddrs {
    uint32_t svid, ssid, chiptype, reset1, reset2;
};
constexpr FamilyAddrs kFamilyAddrs[2] = {
    {0xE260, 0xE262, 0xF38C, 0xF340, 0xF342},
    {0x10050, 0x10052, 0x150B2, 0x15040, 0x15042},
};

enum : uint8_t {
    CMD_START = 0x11,
    CMD_SPI_INSTRUCTION = 0x19,
    CMD_SPI_CONTROL = 0x1B,
    CMD_SPI_WRITE_STATUS = 0x1C,
    CMD_START_DELAY = 0x1D,
    CMD_LOOP = 0x1E,
    CMD_END = 0x1F,
    CMD_WRITE_MEMORY = 0x23,
    CMD_ERASE_SPI_SECTOR = 0x30,
    CMD_READ_MEMORY = 0x40,
};

enum class Reply : uint8_t { None, First, Second };

struct Request {
    uint8_t cmd = 0, space = 0;
    uint16_t len = 0;
    uint32_t addr = 0, d0 = 0, d1 = 0;
    std::array<uint8_t, 8> data() const {
        std::array<uint8_t, 8> b{};
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<uint8_t>(d0 >> (8 * i));
            b[4 + i] = static_cast<uint8_t>(d1 >> (8 * i));
        }
        return b;
    }
};

}  // namespace

struct ControllerState {
    FunctionConfig config;
    const FamilyAddrs* addrs = nullptr;
    Timeline* clock = nullptr;
    std::FILE* trace = nullptr;
    char bdf[16] = {};

    std::array<uint8_t, 256> cfg{};  // fixed bytes and the request window
    std::vector<uint8_t> space1, space2, space4, space8;
    NorFlash flash;
    RomFile rom;
    Controller::UnsavedNotice unsaved;

    // Mailbox.
    bool second_half = false;
    Request req;
    uint64_t busy_until = 0;
    bool hung = false;
    Reply reply = Reply::None;
    uint64_t reply_at = 0;
    std::array<uint8_t, 8> window{};
    std::array<uint8_t, 8> data_reply{};

    // Programming run.
    bool run_open = false;
    bool run_corrupt = false;
    uint64_t runs = 0;

    bool reset_armed = false;

    // The self-timed status-write cycle runs until this time.
    uint64_t status_cycle_until = 0;
    uint64_t timing_state = 0;  // spread timing's generator

    bool in_status_cycle() const { return now() < status_cycle_until; }

    // Fault counters.
    bool hang_any = false;
    uint8_t hang_code = 0;
    uint64_t hang_seen = 0;
    uint64_t read_requests = 0;
    uint64_t ctrl_reads = 0;
    uint64_t arrived = 0;  // requests handed over whole, for fault_powercut
    uint32_t resets = 0;   // completed reset sequences, for fault_noboot
    bool no_boot = false;  // fault_noboot reached: the mailbox reads 0xFF from here on

    uint64_t now() const { return clock->now(); }
    bool busy() const { return hung || now() < busy_until; }
};

namespace {

std::vector<uint8_t>* space_of(ControllerState& s, uint8_t space) {
    switch (space) {
        case 1: return &s.space1;
        case 2: return &s.space2;
        case 4: return &s.space4;
        case 8: return &s.space8;
        default: return nullptr;
    }
}

uint8_t mem_get(const std::vector<uint8_t>& m, uint64_t addr) { return addr < m.size() ? m[addr] : 0; }
void mem_put(std::vector<uint8_t>& m, uint64_t addr, uint8_t v) {
    if (addr < m.size()) m[addr] = v;
}
void put16(std::vector<uint8_t>& m, uint32_t addr, uint16_t v) {
    mem_put(m, addr, static_cast<uint8_t>(v));
    mem_put(m, uint64_t(addr) + 1, static_cast<uint8_t>(v >> 8));
}

// One operation's time from the table: typical, maximum or, on spread
// timing, drawn between them (splitmix64 from the seed, so a run repeats).
uint64_t flash_time(ControllerState& s, const FlashTimes& t) {
    using T = ControllerConfig::FlashTiming;
    switch (s.config.controller.flash_timing) {
        case T::typical: return t.typical_ns;
        case T::max: return t.max_ns;
        case T::spread: break;
    }
    uint64_t z = (s.timing_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return t.typical_ns + z % (t.max_ns - t.typical_ns + 1);
}

uint64_t erase_ns_per_sector(ControllerState& s, uint64_t sector_4k) {
    const int64_t ms = s.config.controller.flash_erase_ms;
    return ms >= 0 ? uint64_t(ms) * 1'000'000 : flash_time(s, sim_erase_times(sector_4k));
}

uint64_t program_ns(ControllerState& s, unsigned bytes) {
    const int64_t us = s.config.controller.flash_program_us;
    const uint64_t page = us >= 0 ? uint64_t(us) * 1000 : flash_time(s, kPageProgram);
    return page * bytes / 256;
}

uint64_t status_write_ns(ControllerState& s) {
    const int64_t ms = s.config.controller.flash_status_write_ms;
    return ms >= 0 ? uint64_t(ms) * 1'000'000 : flash_time(s, kStatusWrite);
}

// Power-on or reset: registers from the machine file, then what the
// image in the ROM configures.
void boot(ControllerState& s) {
    const ControllerConfig& c = s.config.controller;
    for (auto* m : {&s.space1, &s.space2, &s.space4, &s.space8}) std::fill(m->begin(), m->end(), uint8_t(0));
    put16(s.space4, s.addrs->svid, s.config.subsystem_vendor);
    put16(s.space4, s.addrs->ssid, s.config.subsystem);
    mem_put(s.space4, kLinkAddr, c.link_status);
    mem_put(s.space4, s.addrs->chiptype, c.chip_byte);
    mem_put(s.space4, kHalfSpeedAddr, c.half_speed);
    for (const auto& [addr, value] : c.registers) mem_put(s.space4, addr, value);

    std::array<uint8_t, 6> version = c.fw_version;
    BootImage img;
    // During a status-write cycle the part answers reads with 0xFF bytes: no image.
    bool found = !s.in_status_cycle() && find_boot_image(s.flash.cells, s.config.family, img);
    if (c.boot_rom && !found) {
        // The copy at 0x10000, else no firmware at all.
        const std::span<const uint8_t> cells(s.flash.cells);
        found = !s.in_status_cycle() && cells.size() > 0x10000 &&
                find_boot_image(cells.subspan(0x10000), s.config.family, img);
        version = {};
    }
    if (found) {
        version = img.version;
        for (const BootRegister& r : img.registers) {
            mem_put(s.space4, r.address, r.low);
            mem_put(s.space4, uint64_t(r.address) + 1, r.high);
        }
    }
    std::memcpy(&s.space8[kVersionAddr], version.data(), version.size());
    s.reset_armed = false;
    s.run_open = false;
}

void trace_request(ControllerState& s, const Request& r) {
    if (!s.trace) return;
    const char* name = command_name(r.cmd);
    char unknown[16];
    if (!name) {
        std::snprintf(unknown, sizeof unknown, "UNKNOWN_0x%02x", r.cmd);
        name = unknown;
    }
    // KVX_SIM_TRACE_TIME=1: each line also says when its request was carried
    // out, so a part of a run can be timed from the trace alone.
    static const bool timed = [] {
        const char* v = std::getenv("KVX_SIM_TRACE_TIME");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    char line[160];
    int n;
    if (timed)
        n = std::snprintf(line, sizeof line, "%s %s space=0x%02x len=%u addr=0x%08x d0=0x%08x d1=0x%08x t_us=%llu\n",
                          s.bdf, name, r.space, unsigned(r.len), r.addr, r.d0, r.d1,
                          static_cast<unsigned long long>(s.now() / 1000));
    else
        n = std::snprintf(line, sizeof line, "%s %s space=0x%02x len=%u addr=0x%08x d0=0x%08x d1=0x%08x\n", s.bdf,
                          name, r.space, unsigned(r.len), r.addr, r.d0, r.d1);
    trace_write(s.trace, line, n);
}

// Programs up to 8 bytes of a run; returns the busy time.
uint64_t program(ControllerState& s, uint32_t addr, const std::array<uint8_t, 8>& data, unsigned n) {
    if (s.in_status_cycle()) return 0;  // the part ignores the step
    s.flash.status &= static_cast<uint8_t>(~NOR_STATUS_WEL);  // the step's own write enable is used up
    if (nor_protected(s.flash)) return 0;
    for (unsigned i = 0; i < n; ++i) {
        uint64_t a = uint64_t(addr) + i;
        uint8_t v = static_cast<uint8_t>(nor_read(s.flash, a) & data[i]);
        if (s.run_corrupt) {
            v = static_cast<uint8_t>(data[i] ^ 0x01);
            s.run_corrupt = false;
        }
        nor_store(s.flash, a, v);
    }
    return program_ns(s, n);
}

void write_space4_byte(ControllerState& s, uint64_t addr, uint8_t v, bool* reboot) {
    mem_put(s.space4, addr, v);
    if (addr == s.addrs->reset1) {
        s.reset_armed = v == 2;
    } else if (addr == s.addrs->reset2 && v == 1 && s.reset_armed) {
        s.reset_armed = false;
        *reboot = true;
    }
}

// Carries out a complete request; returns its busy time beyond taking the half.
uint64_t execute(ControllerState& s, const Request& r) {
    s.clock->count_request();
    trace_request(s, r);
    const ControllerConfig& c = s.config.controller;
    const std::array<uint8_t, 8> data = r.data();
    const unsigned n = r.len > 8 ? 8u : r.len;

    switch (r.cmd) {
        case CMD_READ_MEMORY: {
            std::array<uint8_t, 8> out{};
            const bool cycle = s.in_status_cycle();
            if (auto* m = space_of(s, r.space)) {
                for (unsigned i = 0; i < n; ++i) out[i] = mem_get(*m, uint64_t(r.addr) + i);
            } else if (r.space == SPACE_SPI_ROM) {
                for (unsigned i = 0; i < n; ++i) out[i] = cycle ? 0xFF : nor_read(s.flash, uint64_t(r.addr) + i);
            } else if (r.space == SPACE_SPI_ID && (r.d0 & 0xFF) == SPI_READ_STATUS) {
                // The status register, repeated; during the cycle with the
                // write in progress and the latch still set.
                const uint8_t st = cycle ? uint8_t(s.flash.status | NOR_STATUS_WIP | NOR_STATUS_WEL) : s.flash.status;
                out.fill(0);
                for (unsigned i = 0; i < n; ++i) out[i] = st;
            } else if (r.space == SPACE_SPI_ID) {
                bool known = !cycle && (r.d0 & 0xFF) == c.flash_id_opcode;
                for (unsigned i = 0; i < n; ++i) out[i] = known && i < 3 ? c.flash_id[i] : 0xFF;
            }
            s.read_requests++;
            if (s.read_requests == c.fault_noreply) return 0;
            // The first reply echoes the request's first half; the tool discards it.
            s.window = {r.cmd, r.space, static_cast<uint8_t>(r.len), static_cast<uint8_t>(r.len >> 8),
                        static_cast<uint8_t>(r.addr), static_cast<uint8_t>(r.addr >> 8),
                        static_cast<uint8_t>(r.addr >> 16), static_cast<uint8_t>(r.addr >> 24)};
            s.data_reply = out;
            s.reply = Reply::First;
            return 0;
        }
        case CMD_WRITE_MEMORY: {
            bool reboot = false;
            for (unsigned i = 0; i < n; ++i) {
                uint64_t a = uint64_t(r.addr) + i;
                if (r.space == 4) write_space4_byte(s, a, data[i], &reboot);
                else if (r.space == 1 || r.space == 2) mem_put(*space_of(s, r.space), a, data[i]);
            }
            if (reboot) {
                if (c.fault_noboot != 0 && ++s.resets >= c.fault_noboot) s.no_boot = true;
                boot(s);
            }
            return 0;
        }
        case CMD_SPI_INSTRUCTION:
            if (s.in_status_cycle()) return 0;
            if (data[0] == 0x06) s.flash.status |= NOR_STATUS_WEL;
            else if (data[0] == 0x04) s.flash.status &= static_cast<uint8_t>(~NOR_STATUS_WEL);
            return 0;
        case CMD_SPI_WRITE_STATUS:
            // A self-timed cycle: the request is done once the instruction is
            // sent; the part then ignores everything but a status read.
            if (s.in_status_cycle() || data[0] != 0x01 || !(s.flash.status & NOR_STATUS_WEL)) return 0;
            nor_write_status(s.flash, data[1]);
            s.status_cycle_until = s.now() + kHalfTakeNs + status_write_ns(s);
            return 0;
        case CMD_ERASE_SPI_SECTOR: {
            if (s.in_status_cycle()) return 0;  // ignored: nothing erased, no busy time
            s.flash.status &= static_cast<uint8_t>(~NOR_STATUS_WEL);
            if (nor_protected(s.flash)) return 0;
            // A part with its own geometry ignores the block: a request covers
            // its length in the part's sectors, or at most two of them.
            const auto mode = c.flash_erase_mode;
            const uint64_t sector_4k = c.flash_sector_size ? c.flash_sector_size / 4096 : data[3];
            uint64_t count = r.len;
            if (mode == ControllerConfig::EraseMode::two_sectors && count > 2) count = 2;
            nor_erase(s.flash, r.addr, count * sector_4k * 4096);
            return count * erase_ns_per_sector(s, sector_4k);
        }
        case CMD_START:
        case CMD_START_DELAY:
            s.run_open = true;
            s.runs++;
            s.run_corrupt = s.runs <= c.fault_corrupt_program;
            return 0;
        case CMD_LOOP:
            return s.run_open ? program(s, r.addr, data, 8) : 0;
        case CMD_END: {
            if (!s.run_open) return 0;
            uint64_t t = program(s, r.addr, data, n);
            s.run_open = false;
            s.run_corrupt = false;
            return t;
        }
        default:  // CMD_SPI_CONTROL and unknown codes: nothing to do
            return 0;
    }
}

uint32_t le32(const std::array<uint8_t, 256>& cfg, uint8_t at) {
    return uint32_t(cfg[at]) | uint32_t(cfg[at + 1]) << 8 | uint32_t(cfg[at + 2]) << 16 | uint32_t(cfg[at + 3]) << 24;
}

// What the request changed goes to the ROM file before the next one.
void write_through(ControllerState& s) {
    const NorRange r = nor_take_dirty(s.flash);
    if (r.count == 0 || s.rom.unwritable()) return;
    if (!s.rom.write(s.flash.cells, r.from, r.count) && s.unsaved) s.unsaved(s.rom.problem());
}

// The machine loses power: the process ends as a SIGKILL ends it, with no
// clean-up, no flush and no further output. The ROM file already holds
// every change up to here.
[[noreturn]] void power_cut() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(128 + SIGKILL);  // not reached
}

void hand_over(ControllerState& s) {
    if (s.busy()) return;  // the controller still holds the window: the write goes nowhere
    if (!s.second_half) {
        uint32_t w0 = le32(s.cfg, MBOX_WRITE), w1 = le32(s.cfg, MBOX_WRITE + 4);
        s.req = Request{};
        s.req.cmd = static_cast<uint8_t>(w0);
        s.req.space = static_cast<uint8_t>(w0 >> 8);
        s.req.len = static_cast<uint16_t>(w0 >> 16);
        s.req.addr = w1;
        s.reply = Reply::None;  // a new request drops a reply nobody took
        const ControllerConfig& c = s.config.controller;
        if (c.fault_hang_n != 0 && (s.hang_any || s.req.cmd == s.hang_code) && ++s.hang_seen >= c.fault_hang_n) {
            s.hung = true;
            return;
        }
        s.busy_until = s.now() + kHalfTakeNs;
        s.second_half = true;
    } else {
        s.req.d0 = le32(s.cfg, MBOX_WRITE);
        s.req.d1 = le32(s.cfg, MBOX_WRITE + 4);
        s.second_half = false;
        const uint64_t cut = s.config.controller.fault_powercut;
        if (cut != 0 && ++s.arrived == cut) power_cut();
        uint64_t t = execute(s, s.req);
        write_through(s);
        s.busy_until = s.now() + kHalfTakeNs + t;
        s.reply_at = s.busy_until;
    }
}

void release(ControllerState& s) {
    if (s.reply == Reply::None || s.now() < s.reply_at) return;
    if (s.reply == Reply::First) {
        s.window = s.data_reply;
        s.reply = Reply::Second;
    } else {
        s.reply = Reply::None;
    }
}

uint8_t control_byte(ControllerState& s) {
    if (s.config.controller.fault_dead || s.no_boot) return 0xFF;
    uint8_t v = 0;
    if (s.busy()) v |= MBOX_WRITE_BUSY;
    if (s.reply != Reply::None && s.now() >= s.reply_at) v |= MBOX_READ_READY;
    uint64_t flaky = s.config.controller.fault_flaky;
    if (s.ctrl_reads < 2 * flaky && (++s.ctrl_reads % 2) == 0) v ^= MBOX_WRITE_BUSY | MBOX_READ_READY;
    return v;
}

}  // namespace

Controller::Controller(const FunctionConfig& config, Timeline& clock, std::FILE* trace, UnsavedNotice unsaved)
    : s_(std::make_unique<ControllerState>()) {
    ControllerState& s = *s_;
    s.config = config;
    s.unsaved = std::move(unsaved);
    s.addrs = &kFamilyAddrs[config.family == 1 ? 1 : 0];
    s.clock = &clock;
    s.trace = trace;
    std::snprintf(s.bdf, sizeof s.bdf, "%02x:%02x.%x", config.bus, config.device, config.function);
    s.space1.assign(kSpace12Size, 0);
    s.space2.assign(kSpace12Size, 0);
    s.space4.assign(SPACE4_SIZE, 0);
    s.space8.assign(kSpace8Size, 0);
    const ControllerConfig& c = config.controller;
    s.timing_state = c.flash_timing_seed;
    s.hang_any = c.fault_hang_cmd == "ANY";
    if (!s.hang_any && !c.fault_hang_cmd.empty()) command_code(c.fault_hang_cmd, &s.hang_code);

    auto put = [&](uint8_t off, uint16_t v) {
        s.cfg[off] = static_cast<uint8_t>(v);
        s.cfg[off + 1] = static_cast<uint8_t>(v >> 8);
    };
    put(0x00, config.vendor);
    put(0x02, config.device_id);
    s.cfg[0x08] = config.revision;
    put(0x09, static_cast<uint16_t>(config.class_code));
    s.cfg[0x0B] = static_cast<uint8_t>(config.class_code >> 16);
    s.cfg[0x0E] = config.header_type;
    s.cfg[0x92] = c.link_status;
}

Controller::~Controller() = default;

bool Controller::start(std::string& error, bool create_missing) {
    ControllerState& s = *s_;
    const ControllerConfig& c = s.config.controller;
    if (!s.rom.load(c.rom_path, c.flash_size, s.flash.cells, error, create_missing)) return false;
    s.flash.changed = false;
    nor_take_dirty(s.flash);
    boot(s);
    return true;
}

uint32_t Controller::config_read(uint8_t offset, unsigned size) {
    ControllerState& s = *s_;
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) {
        uint8_t off = static_cast<uint8_t>(offset + i);
        uint8_t b;
        if (off == MBOX_CTRL) b = control_byte(s);
        else if (off >= MBOX_READ && off < MBOX_READ + 8) b = s.window[off - MBOX_READ];
        else if (off >= 0x2C && off < 0x2E) b = mem_get(s.space4, uint64_t(s.addrs->svid) + (off - 0x2C));
        else if (off >= 0x2E && off < 0x30) b = mem_get(s.space4, uint64_t(s.addrs->ssid) + (off - 0x2E));
        else b = s.cfg[off];
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void Controller::config_write(uint8_t offset, unsigned size, uint32_t value) {
    ControllerState& s = *s_;
    for (unsigned i = 0; i < size; ++i) {
        uint8_t off = static_cast<uint8_t>(offset + i);
        uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (off >= MBOX_WRITE) {
            s.cfg[off] = b;
        } else if (off == MBOX_CTRL && !s.config.controller.fault_dead && !s.no_boot) {
            if (b == MBOX_WRITE_BUSY) hand_over(s);
            else if (b == MBOX_READ_READY) release(s);
        }
        // Every other byte is read-only.
    }
}

bool Controller::finish(std::string& error) {
    ControllerState& s = *s_;
    if (!s.flash.changed) return true;
    if (!s.rom.unwritable() && !s.rom.write_whole(s.flash.cells) && s.unsaved) s.unsaved(s.rom.problem());
    if (s.rom.unwritable()) {
        error = s.rom.problem();
        return false;
    }
    return true;
}

}  // namespace sim
