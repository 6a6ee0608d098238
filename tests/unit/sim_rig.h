// SPDX-License-Identifier: GPL-2.0-or-later
// A simulated machine driven straight through its ports, the way the
// tool's configuration accessors and mailbox routines drive it.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine.h"
#include "tests/support/machine_file.h"
#include "tests/support/run.h"

namespace simtest {

constexpr uint8_t CTRL = 0xE0;
constexpr uint8_t BUSY = 0x02, READY = 0x01;

struct Rig {
    testsupport::TempDir dir;
    sim::Machine m;
    uint8_t bus = 3, dev = 0, fn = 0;

    // Writes the machine file (and trace path, if any) and loads it.
    bool load(const std::string& ini, const std::string& trace = "", std::string* error = nullptr) {
        dir.write("m.ini", ini);
        std::string e;
        bool ok = m.load(dir.file("m.ini"), trace.empty() ? "" : dir.file(trace), e);
        if (error) *error = e;
        return ok;
    }

    void select(uint8_t off) {
        m.out32(0xCF8, 0x80000000u | uint32_t(bus) << 16 | uint32_t(dev) << 11 | uint32_t(fn) << 8 | (off & 0xFCu));
    }
    uint8_t rd8(uint8_t off) {
        select(off);
        return m.in8(static_cast<uint16_t>(0xCFC + (off & 3)));
    }
    uint16_t rd16(uint8_t off) {
        select(off);
        return m.in16(static_cast<uint16_t>(0xCFC + (off & 2)));
    }
    uint32_t rd32(uint8_t off) {
        select(off);
        return m.in32(0xCFC);
    }
    void wr8(uint8_t off, uint8_t v) {
        select(off);
        m.out8(static_cast<uint16_t>(0xCFC + (off & 3)), v);
    }
    void wr32(uint8_t off, uint32_t v) {
        select(off);
        m.out32(0xCFC, v);
    }

    // Polls like the tool's write wait: spin, read, give up after `limit_ms` of virtual time.
    bool wait_write_ready(uint32_t limit_ms = 21000) {
        uint32_t start = m.clock_ms();
        for (;;) {
            m.spin(2500);
            uint8_t v = rd8(CTRL);
            if (v == 0xFF) return false;
            if (!(v & BUSY) && !(rd8(CTRL) & BUSY)) return true;
            if (m.clock_ms() - start > limit_ms) return false;
        }
    }
    bool wait_read_ready(uint32_t limit_ms = 3000) {
        uint32_t start = m.clock_ms();
        for (;;) {
            uint8_t v = rd8(CTRL);
            if (v == 0xFF) return false;
            if ((v & READY) && (rd8(CTRL) & READY)) return true;
            if (m.clock_ms() - start > limit_ms) return false;
        }
    }

    bool send(uint8_t cmd, uint8_t space, uint16_t len, uint32_t addr, uint32_t d0 = 0, uint32_t d1 = 0) {
        if (!wait_write_ready()) return false;
        wr32(0xF8, cmd | uint32_t(space) << 8 | uint32_t(len) << 16);
        wr32(0xFC, addr);
        wr8(CTRL, 0x02);
        if (!wait_write_ready()) return false;
        wr32(0xF8, d0);
        wr32(0xFC, d1);
        wr8(CTRL, 0x02);
        return true;
    }

    // One read transaction of up to 8 bytes, exactly as the tool runs it.
    bool read(uint8_t space, uint16_t len, uint32_t addr, std::vector<uint8_t>& out, uint32_t d0 = 0) {
        out.clear();
        if (!send(0x40, space, len, addr, d0, 0) || !wait_read_ready()) return false;
        rd32(0xF0), rd32(0xF4);
        wr8(CTRL, 0x01);
        if (!wait_read_ready()) return false;
        for (unsigned i = 0; i < len && i < 8; ++i) out.push_back(rd8(static_cast<uint8_t>(0xF0 + i)));
        wr8(CTRL, 0x01);
        return true;
    }
    std::vector<uint8_t> read_bytes(uint8_t space, uint32_t addr, uint16_t len) {
        std::vector<uint8_t> out;
        if (!read(space, len, addr, out)) out.assign(1, 0xEE);  // marks a failed transaction in comparisons
        return out;
    }
    bool write(uint8_t space, uint32_t addr, const std::vector<uint8_t>& bytes) {
        uint32_t d[2] = {0, 0};
        for (size_t i = 0; i < bytes.size() && i < 8; ++i) d[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
        return send(0x23, space, static_cast<uint16_t>(bytes.size()), addr, d[0], d[1]);
    }

    // The ROM as the part holds it, read through the mailbox.
    std::vector<uint8_t> rom(uint32_t addr, uint32_t len) {
        std::vector<uint8_t> all, chunk;
        for (uint32_t at = 0; at < len; at += 8) {
            uint16_t n = static_cast<uint16_t>(len - at < 8 ? len - at : 8);
            if (!read(0x10, n, addr + at, chunk)) return {};
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
        return all;
    }

    // The part's status register, by the status read (0x05) on the ID space.
    uint8_t status() {
        std::vector<uint8_t> out;
        return read(0x20, 1, 0, out, 0x05) ? out[0] : 0xEE;
    }
    // Polls the status read until the self-timed status-write cycle is over.
    bool wait_status_write() {
        for (int i = 0; i < 100'000; ++i) {
            const uint8_t st = status();
            if (st == 0xEE) return false;
            if (!(st & 0x01)) return true;
            m.spin(250'000);  // 1 ms
        }
        return false;
    }
    // SPI steps as the tool's ROM primitives send them, each status write waited out.
    bool unprotect() {
        return send(0x19, 0x10, 1, 0, 0x06) && send(0x1C, 0x10, 2, 0, 0x0301) && wait_write_ready() &&
               wait_status_write();
    }
    bool protect() {
        return send(0x19, 0x10, 1, 0, 0x06) && send(0x1C, 0x10, 2, 0, 0x9F01) && wait_status_write() &&
               send(0x19, 0x10, 1, 0, 0x04) && wait_write_ready();
    }
    // Parameter block of a part with `sector_4k` × 4 KB sectors (MX25L1005-like otherwise).
    static uint32_t block_d0(uint8_t sector_4k) { return 0x9F | 0x60u << 16 | uint32_t(sector_4k) << 24; }
    bool erase(uint32_t addr, uint16_t count, uint8_t sector_4k = 1) {
        return send(0x30, 0x10, count, addr, block_d0(sector_4k), 0xC2162020u) && wait_write_ready();
    }
    // A programming run: start, 8-byte loops, end with the rest.
    bool program(uint32_t addr, const std::vector<uint8_t>& bytes, uint8_t start_cmd = 0x11) {
        if (!send(start_cmd, 0x10, 0, addr)) return false;
        size_t pos = 0;
        auto pack = [&](size_t n, uint32_t* d0, uint32_t* d1) {
            *d0 = *d1 = 0;
            for (size_t i = 0; i < n; ++i) (i < 4 ? *d0 : *d1) |= uint32_t(bytes[pos + i]) << (8 * (i % 4));
        };
        uint32_t d0, d1;
        while (bytes.size() - pos > 8) {
            pack(8, &d0, &d1);
            if (!send(0x1E, 0x10, 8, addr + static_cast<uint32_t>(pos), d0, d1)) return false;
            pos += 8;
        }
        size_t rest = bytes.size() - pos;
        pack(rest, &d0, &d1);
        return send(0x1F, 0x10, static_cast<uint16_t>(rest), addr + static_cast<uint32_t>(pos), d0, d1) &&
               wait_write_ready();
    }
};

// A controller section of the 607 family at 03:00.0 with extra lines.
inline std::string controller_ini(const std::string& extra = "", uint16_t device = 0x6070) {
    return testsupport::controller_section("03:00.0", device, extra);
}

}  // namespace simtest
