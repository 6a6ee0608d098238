// SPDX-License-Identifier: GPL-2.0-or-later
// A scripted controller behind a fake platform: records every
// configuration access, spin and delay in order, serves the control byte
// from a script, and (in model mode) answers read requests from a small
// memory so that higher layers can be checked by the requests they send.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <vector>

#include "base/log.h"
#include "lib/interctl/mailbox.h"
#include "lib/pci/host_table.h"
#include "platform/platform.h"

namespace fake {

// 'r' byte read, 'R' dword read, 'h' word read, 'w' byte write, 'W' dword
// write, 's' spin (value = turns), 'd' delay (value = ms).
struct Access {
    char op;
    uint32_t reg;
    uint32_t value;
    bool operator==(const Access&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Access& a) {
    return os << a.op << "[0x" << std::hex << a.reg << "]=0x" << a.value << std::dec;
}

struct Request {
    uint8_t cmd;
    uint8_t space;
    uint16_t len;
    uint32_t addr;
    uint32_t d0;
    uint32_t d1;
    bool operator==(const Request&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Request& r) {
    return os << std::hex << "{cmd 0x" << unsigned(r.cmd) << " space 0x" << unsigned(r.space) << " len " << std::dec
              << r.len << std::hex << " addr 0x" << r.addr << " d0 0x" << r.d0 << " d1 0x" << r.d1 << "}" << std::dec;
}

// A request or a delay, in the order they happened.
struct Event {
    char kind;  // 'q' request, 'd' delay
    Request req;
    uint32_t ms;
    bool operator==(const Event&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    if (e.kind == 'd') return os << "delay " << e.ms << " ms";
    return os << e.req;
}
inline Event req(uint8_t cmd, uint8_t space, uint16_t len, uint32_t addr, uint32_t d0 = 0, uint32_t d1 = 0) {
    return Event{'q', Request{cmd, space, len, addr, d0, d1}, 0};
}
inline Event delay(uint32_t ms) { return Event{'d', Request{}, ms}; }

using Reply = std::array<uint8_t, 8>;

struct Device {
    uint32_t cf8 = 0;
    uint32_t expected_bdf = 0;  // bits 23..8 of the address, shifted down
    bool foreign_access = false;
    std::vector<Access> log;
    std::vector<Event> events;

    std::deque<uint8_t> ctrl_script;
    uint8_t ctrl_idle = 0x01;  // write window free and a reply waiting
    std::deque<Reply> replies;
    Reply reply_idle{};
    uint16_t device_id = 0x6071;

    // Model mode: requests are decoded, reads answered from `memory`.
    bool model = false;
    std::map<uint64_t, uint8_t> memory;  // (space << 32 | addr) -> byte
    int hang_from_request = 0;           // 1-based; busy for ever after its first half
    int halves = 0;
    uint32_t half1[2] = {0, 0};
    uint32_t window[2] = {0, 0};

    uint32_t now_ms = 0;
    uint32_t ms_per_ctrl_read = 0;
    uint32_t ms_per_spin = 0;

    int ctrl_reads() const {
        int n = 0;
        for (const Access& a : log)
            if (a.op == 'r' && a.reg == MBOX_CTRL_ADDR) ++n;
        return n;
    }
    std::vector<Request> requests() const {
        std::vector<Request> out;
        for (const Event& e : events)
            if (e.kind == 'q') out.push_back(e.req);
        return out;
    }
    void poke(uint8_t space, uint32_t addr, uint8_t value) { memory[uint64_t(space) << 32 | addr] = value; }
    uint8_t peek(uint8_t space, uint32_t addr) const {
        auto it = memory.find(uint64_t(space) << 32 | addr);
        return it == memory.end() ? 0 : it->second;
    }
};
inline Device g_dev;

inline uint32_t reg_of(uint16_t port) {
    if ((g_dev.cf8 >> 8 & 0xFFFF) != g_dev.expected_bdf) g_dev.foreign_access = true;
    return (g_dev.cf8 & 0xFC) + uint32_t(port - PORT_CONFIG_DATA);
}

inline void handed_over() {
    Device& d = g_dev;
    ++d.halves;
    if (d.halves % 2 == 1) {
        d.half1[0] = d.window[0];
        d.half1[1] = d.window[1];
        if (d.hang_from_request > 0 && (d.halves + 1) / 2 >= d.hang_from_request) d.ctrl_idle = 0x02;
        return;
    }
    Request r{uint8_t(d.half1[0]), uint8_t(d.half1[0] >> 8), uint16_t(d.half1[0] >> 16), d.half1[1],
              d.window[0], d.window[1]};
    d.events.push_back(Event{'q', r, 0});
    if (!d.model) return;
    if (r.cmd == CMD_READ_MEMORY) {
        Reply junk;
        junk.fill(0xEE);
        Reply data{};
        for (uint32_t i = 0; i < r.len && i < 8; ++i) data[i] = d.peek(r.space, r.addr + i);
        d.replies.push_back(junk);
        d.replies.push_back(data);
    } else if (r.cmd == CMD_WRITE_MEMORY) {
        for (uint32_t i = 0; i < r.len && i < 8; ++i)
            d.poke(r.space, r.addr + i, uint8_t((i < 4 ? r.d0 : r.d1) >> (8 * (i % 4))));
    }
}

inline uint8_t reply_byte(uint32_t i) {
    const Reply& r = g_dev.replies.empty() ? g_dev.reply_idle : g_dev.replies.front();
    return r[i];
}

inline void out32(uint16_t port, uint32_t value) {
    if (port == PORT_CONFIG_ADDRESS) {
        g_dev.cf8 = value;
        return;
    }
    uint32_t reg = reg_of(port);
    g_dev.log.push_back({'W', reg, value});
    if (reg == MBOX_WRITE_ADDR || reg == MBOX_WRITE_ADDR + 4) g_dev.window[(reg - MBOX_WRITE_ADDR) / 4] = value;
}
inline void out8(uint16_t port, uint8_t value) {
    uint32_t reg = reg_of(port);
    g_dev.log.push_back({'w', reg, value});
    if (reg != MBOX_CTRL_ADDR) return;
    if (value == MBOX_WRITE_BUSY) handed_over();
    if (value == MBOX_READ_READY && !g_dev.replies.empty()) g_dev.replies.pop_front();
}
inline uint8_t in8(uint16_t port) {
    uint32_t reg = reg_of(port);
    uint8_t v = 0;
    if (reg == MBOX_CTRL_ADDR) {
        if (!g_dev.ctrl_script.empty()) {
            v = g_dev.ctrl_script.front();
            g_dev.ctrl_script.pop_front();
        } else {
            v = g_dev.ctrl_idle;
        }
        g_dev.now_ms += g_dev.ms_per_ctrl_read;
    } else if (reg >= MBOX_READ_ADDR && reg < MBOX_READ_ADDR + 8) {
        v = reply_byte(reg - MBOX_READ_ADDR);
    }
    g_dev.log.push_back({'r', reg, v});
    return v;
}
inline uint16_t in16(uint16_t port) {
    uint32_t reg = reg_of(port);
    uint16_t v = reg == 2 ? g_dev.device_id : 0;
    g_dev.log.push_back({'h', reg, v});
    return v;
}
inline uint32_t in32(uint16_t port) {
    uint32_t reg = reg_of(port);
    uint32_t v = 0;
    if (reg == MBOX_READ_ADDR || reg == MBOX_READ_ADDR + 4)
        for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(reply_byte(reg - MBOX_READ_ADDR + i)) << (8 * i);
    g_dev.log.push_back({'R', reg, v});
    return v;
}
inline uint32_t clock_ms() { return g_dev.now_ms; }
inline void delay_ms(uint32_t ms) {
    g_dev.log.push_back({'d', 0, ms});
    g_dev.events.push_back(Event{'d', Request{}, ms});
    g_dev.now_ms += ms;
}
inline void spin(uint32_t turns) {
    g_dev.log.push_back({'s', 0, turns});
    g_dev.now_ms += g_dev.ms_per_spin;
}
inline void finish() {}

inline const PlatformOps kOps{.name = "fake",
                              .out32 = out32,
                              .out8 = out8,
                              .in8 = in8,
                              .in16 = in16,
                              .in32 = in32,
                              .clock_ms = clock_ms,
                              .delay_ms = delay_ms,
                              .spin = spin,
                              .finish = finish};

// The host every test talks to.
inline const KvxHost kHost{3, 1, 2, 0xFF};

// Fresh device, a current host at 03:01.2, verbosity 0.
inline void install(bool model = false) {
    g_dev = Device{};
    g_dev.model = model;
    g_dev.expected_bdf = (3u << 8) | (1u << 3) | 2u;
    platform_install(&kOps);
    host_table_reset();
    host_assign(3, 1, 2);
    g_tool_log.log_level = 0;
}

}  // namespace fake
