// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/hostio/host_check.h"

#include <algorithm>
#include <cstdio>

#include "base/status.h"
#include "lib/hostio/hostio.h"
#include "lib/image/fw_image.h"
#include "platform/platform.h"

namespace hostio {

namespace {

std::string version_of(const uint8_t* v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x%02x%02x_%02x_%02x_%02x", v[0], v[1], v[2], v[3], v[4], v[5]);
    return buf;
}

// The first address of `ranges` (all of the part when empty) where `got` and `want` differ.
std::optional<uint32_t> first_difference(std::span<const uint8_t> got, std::span<const uint8_t> want,
                                         std::span<const RomRange> ranges) {
    const RomRange whole{0, static_cast<uint32_t>(std::min(got.size(), want.size()))};
    std::optional<uint32_t> first;
    for (const RomRange& r : ranges.empty() ? std::span<const RomRange>(&whole, 1) : ranges) {
        const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(r.address) + r.size, whole.size);
        for (uint64_t a = r.address; a < end; ++a)
            if (got[a] != want[a]) {
                if (!first || a < *first) first = static_cast<uint32_t>(a);
                break;
            }
    }
    if (!ranges.empty() || got.size() == want.size()) return first;
    return first ? first : std::optional<uint32_t>(whole.size);
}

HostCheckLine boot_copy_line(std::span<const uint8_t> rom, const HostExpectation& expect) {
    HostCheckLine line{HostCheckItem::boot_copy, false, {}};
    FwImageInfo info;
    (void)fw_image_examine(rom.data(), static_cast<uint32_t>(rom.size()), &info);
    if (info.failed != FwCheck::none) {
        line.detail = "the image at offset 0 fails its checks";
    } else if (info.fw_type != expect.boot->family) {
        line.detail = "the image at offset 0 is for another family";
    } else if (!std::equal(expect.boot->version.begin(), expect.boot->version.end(), info.version)) {
        line.detail = "the image at offset 0 holds version " + version_of(info.version) + ", not " +
                      version_of(expect.boot->version.data());
    } else {
        line.passed = true;
    }
    return line;
}

}  // namespace

const char* host_check_name(HostCheckItem item) {
    switch (item) {
        case HostCheckItem::rom: return "rom";
        case HostCheckItem::boot_copy: return "boot_copy";
        case HostCheckItem::kept: return "kept";
    }
    return "rom";
}

bool HostCheck::passed() const {
    return !lines.empty() && std::all_of(lines.begin(), lines.end(), [](const HostCheckLine& l) { return l.passed; });
}

std::string HostCheck::failure() const {
    for (const HostCheckLine& l : lines)
        if (!l.passed) return l.detail;
    return lines.empty() ? "the host was not checked" : "";
}

HostCheck check_host_after_write(const KvxHost& h, uint32_t rom_size, const HostExpectation& expect) {
    HostCheck out;
    std::vector<uint8_t> rom(rom_size);
    const kvx_status st = read_rom(h, 0, rom, {});
    if (st != KVXT_SUCCESS) {
        out.lines.push_back({HostCheckItem::rom, false, std::string("the ROM could not be read back: ") + status_message(st)});
        return out;
    }
    out.first_difference = first_difference(rom, expect.planned, expect.known);
    HostCheckLine line{HostCheckItem::rom, !out.first_difference, {}};
    if (out.first_difference)
        line.detail = "the ROM read back differs from the planned ROM";
    out.lines.push_back(std::move(line));
    if (expect.boot) out.lines.push_back(boot_copy_line(rom, expect));
    // Read back from memory, the bytes can be right while the change never
    // reached the storage behind them.
    if (std::string lost = platform_change_not_kept(&h); !lost.empty())
        out.lines.push_back({HostCheckItem::kept, false, "the change was not kept: " + lost});
    return out;
}

std::optional<HostExpectation::BootCopy> boot_copy_of(std::span<const uint8_t> rom) {
    FwImageInfo info;
    if (fw_image_examine(rom.data(), static_cast<uint32_t>(rom.size()), &info) != KVXT_SUCCESS) return std::nullopt;
    HostExpectation::BootCopy b;
    b.family = info.fw_type;
    std::copy(std::begin(info.version), std::end(info.version), b.version.begin());
    return b;
}

}  // namespace hostio
