// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/hostio/host_check.h"

#include <algorithm>
#include <cstdio>

#include "base/family.h"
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

// The sub-system IDs the boot copy's configuration table sets (entries
// cc 02 AL AH V0 V1 .. set the 16-bit register at AH AL to V1 V0); none
// when it sets neither.
std::optional<HostCheckLine> subsystem_line(const KvxHost& h, std::span<const uint8_t> rom,
                                            const HostExpectation& expect) {
    const FamilyFacts* family = family_facts(expect.boot->family);
    if (family == nullptr || rom.size() < 6) return std::nullopt;
    const uint32_t cfg_len = static_cast<uint32_t>(rom[4] | rom[5] << 8);
    std::optional<uint16_t> svid, ssid;
    for (uint64_t at = 16; at + 8 <= cfg_len && at + 8 <= rom.size(); at += 8) {
        if (rom[at] != 0xCC || rom[at + 1] != 0x02) continue;
        const uint32_t reg = static_cast<uint32_t>(rom[at + 2] | rom[at + 3] << 8);
        const uint16_t value = static_cast<uint16_t>(rom[at + 4] | rom[at + 5] << 8);
        if (reg == family->svid_addr) svid = value;
        if (reg == family->ssid_addr) ssid = value;
    }
    if (!svid && !ssid) return std::nullopt;
    uint16_t got_svid = 0, got_ssid = 0;
    HostCheckLine line{HostCheckItem::subsystem_ids, false, {}};
    if (read_subsystem_ids(h, &got_svid, &got_ssid) != KVXT_SUCCESS) {
        line.detail = "the sub-system IDs could not be read";
        return line;
    }
    line.passed = (!svid || *svid == got_svid) && (!ssid || *ssid == got_ssid);
    if (!line.passed) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "the sub-system IDs are %04x:%04x, not %04x:%04x as the image sets", got_svid,
                      got_ssid, svid.value_or(got_svid), ssid.value_or(got_ssid));
        line.detail = buf;
    }
    return line;
}

}  // namespace

const char* host_check_name(HostCheckItem item) {
    switch (item) {
        case HostCheckItem::rom: return "rom";
        case HostCheckItem::boot_copy: return "boot_copy";
        case HostCheckItem::kept: return "kept";
        case HostCheckItem::mailbox: return "mailbox";
        case HostCheckItem::running_version: return "running_version";
        case HostCheckItem::ids: return "ids";
        case HostCheckItem::subsystem_ids: return "subsystem_ids";
        case HostCheckItem::driver: return "driver";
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
    // The reset that ends the write restarts the controller: it answers
    // again, or nothing else can be asked.
    std::array<uint8_t, 6> running{};
    const uint32_t started = plat_clock_ms();
    kvx_status answer = read_fw_version(h, running);
    while (answer != KVXT_SUCCESS && plat_clock_ms() - started < kHostBackBoundMs) {
        plat_delay_ms(100);
        answer = read_fw_version(h, running);
    }
    if (answer != KVXT_SUCCESS) {
        out.lines.push_back({HostCheckItem::mailbox, false,
                             "the controller does not answer within " + std::to_string(kHostBackBoundMs / 1000) +
                                 " s of its reset: " + status_message(answer)});
        return out;
    }
    out.back_after_ms = plat_clock_ms() - started;
    out.lines.push_back({HostCheckItem::mailbox, true, {}});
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
    if (!expect.boot) return out;
    HostCheckLine version{HostCheckItem::running_version, running == expect.boot->version, {}};
    if (!version.passed)
        version.detail = "the controller runs version " + version_of(running.data()) + ", not " +
                         version_of(expect.boot->version.data());
    out.lines.push_back(std::move(version));
    const std::array<uint8_t, 0x40> header = read_config_header(h);
    const uint16_t vendor = static_cast<uint16_t>(header[0] | header[1] << 8);
    const uint16_t device = static_cast<uint16_t>(header[2] | header[3] << 8);
    HostCheckLine ids{HostCheckItem::ids, vendor == expect.vendor_id && device == expect.device_id, {}};
    if (!ids.passed) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "the function answers as %04x:%04x, not %04x:%04x", vendor, device,
                      expect.vendor_id, expect.device_id);
        ids.detail = buf;
    }
    out.lines.push_back(std::move(ids));
    if (std::optional<HostCheckLine> sub = subsystem_line(h, rom, expect)) out.lines.push_back(std::move(*sub));
    return out;
}

HostCheckLine check_driver_back(const KvxHost& h, const std::string& before) {
    const std::optional<std::string> now = bound_driver(h);
    HostCheckLine line{HostCheckItem::driver, now && *now == before, {}};
    if (!line.passed)
        line.detail = "the kernel driver " + before + " is not bound again" +
                      (now ? " (" + *now + " is)" : std::string());
    return line;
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
