// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/config_access.h"

namespace sim {

namespace {

uint32_t address_of(uint8_t bus, uint8_t device, uint8_t function, uint32_t offset) {
    return 0x80000000u | uint32_t(bus) << 16 | uint32_t(device & 0x1F) << 11 | uint32_t(function & 7) << 8 |
           (offset & 0xFC);
}

// The piece the kernel takes next: a byte at an odd offset, a word up to the
// next dword, whole dwords, then a word and a byte for the rest.
unsigned piece_size(uint32_t offset, size_t left) {
    if ((offset & 1) || left == 1) return 1;
    if ((offset & 3) || left < 4) return 2;
    return 4;
}

size_t clip(uint32_t offset, size_t size) {
    if (offset >= CONFIG_FILE_SIZE) return 0;
    return size < CONFIG_FILE_SIZE - offset ? size : CONFIG_FILE_SIZE - offset;
}

}  // namespace

size_t config_file_read(Machine& m, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                        std::span<uint8_t> out) {
    const size_t total = clip(offset, out.size());
    for (size_t done = 0; done < total;) {
        const uint32_t at = offset + static_cast<uint32_t>(done);
        const unsigned n = piece_size(at, total - done);
        const uint16_t port = static_cast<uint16_t>(PORT_DATA + (at & 3));
        m.out32(PORT_ADDRESS, address_of(bus, device, function, at));
        const uint32_t v = n == 1 ? m.in8(port) : n == 2 ? m.in16(port) : m.in32(port);
        for (unsigned i = 0; i < n; ++i) out[done + i] = static_cast<uint8_t>(v >> (8 * i));
        done += n;
    }
    return total;
}

size_t config_file_write(Machine& m, uint8_t bus, uint8_t device, uint8_t function, uint32_t offset,
                         std::span<const uint8_t> in) {
    const size_t total = clip(offset, in.size());
    for (size_t done = 0; done < total;) {
        const uint32_t at = offset + static_cast<uint32_t>(done);
        const unsigned n = piece_size(at, total - done);
        const uint16_t port = static_cast<uint16_t>(PORT_DATA + (at & 3));
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint32_t(in[done + i]) << (8 * i);
        m.out32(PORT_ADDRESS, address_of(bus, device, function, at));
        if (n == 1) m.out8(port, static_cast<uint8_t>(v));
        else if (n == 2) m.out16(port, static_cast<uint16_t>(v));
        else m.out32(port, v);
        done += n;
    }
    return total;
}

}  // namespace sim
