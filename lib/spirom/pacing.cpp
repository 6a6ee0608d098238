// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/spirom/pacing.h"

#include <algorithm>
#include <cstdlib>

#include "base/environment.h"
#include "lib/interctl/mailbox.h"
#include "lib/pci/pci_config.h"
#include "lib/spirom/part_busy.h"
#include "lib/spirom/rom_ops.h"
#include "platform/platform.h"

namespace companion {

uint32_t spirom_busy_us(uint8_t command, uint16_t length, uint32_t data0) {
    uint64_t ns = 0;
    switch (command) {
        case CMD_ERASE_SPI_SECTOR:  // the parameter block's byte 3: the sector size in 4 KB units
            ns = uint64_t(length) * part_erase_ns((data0 >> 24) & 0xFF);
            break;
        case CMD_LOOP:
        case CMD_END:
            ns = uint64_t(length > 8 ? 8 : length) * kPartProgramNsPerByte;
            break;
        default:
            return 0;
    }
    return static_cast<uint32_t>(ns / 1000u);
}

namespace {

// Beyond this the mailbox's own polling takes over, with its time-out.
constexpr uint64_t kMaxPacedUs = uint64_t(MBOX_WRITE_TIMEOUT_S) * 1'000'000 / 2;
constexpr double kMaxSlowness = 64.0;

// How much slower than expected the host this thread works on has been,
// for erases and for programming steps.
struct Slowness {
    PciAddr at{};
    bool known = false;
    double erase = 1.0, program = 1.0;
    uint64_t status_extra_us = 0;  // what the last status write needed beyond the margin
};
thread_local Slowness t_slowness;

Slowness& slowness_of(const KvxHost& host) {
    Slowness& s = t_slowness;
    const PciAddr at = pci_addr(host);
    if (!s.known || s.at.bus != at.bus || s.at.device != at.device || s.at.function != at.function)
        s = Slowness{at, true};
    return s;
}

// Past this a status write that is still in progress counts as failed.
constexpr uint64_t kMaxStatusExtraUs = 2'000'000;

bool still_busy(const KvxHost& host) {
    const uint8_t v = pci_read_config_byte(pci_addr(host), MBOX_CTRL_ADDR);
    return v != 0xFF && (v & MBOX_WRITE_BUSY) != 0;
}

void wait_out(const KvxHost& host, uint8_t command, uint16_t length, uint32_t data0, uint32_t) {
    const uint32_t us = spirom_busy_us(command, length, data0);
    if (us == 0) return;
    Slowness& s = slowness_of(host);
    double& slowness = command == CMD_ERASE_SPI_SECTOR ? s.erase : s.program;
    uint64_t waited = static_cast<uint64_t>(us * slowness);
    plat_delay_us(static_cast<uint32_t>(waited));
    // Still busy: poll again after a quarter of the expected time, then
    // after twice the wait before, so that a part eight times slower than
    // expected costs about five polls.
    uint64_t step = std::max<uint64_t>(us / 4, 1);
    bool repeated = false;
    while (waited < kMaxPacedUs && still_busy(host)) {
        plat_delay_us(static_cast<uint32_t>(step));
        waited += step;
        step *= 2;
        repeated = true;
    }
    slowness = repeated ? std::min(kMaxSlowness, double(waited) / us) : std::max(1.0, slowness * 0.75);
}

// After the margin, the part's status register until its write-in-progress
// bit clears (flashrom polls it the same way after its first 100 ms): a part
// slower than the margin costs a few polls, and the next status write of this
// host waits as long before its first poll.
kvx_status settle_status_write(const KvxHost& host, uint32_t paused_ms) {
    Slowness& s = slowness_of(host);
    uint64_t extra = s.status_extra_us;
    if (extra != 0) plat_delay_us(static_cast<uint32_t>(extra));
    uint64_t step = std::max<uint64_t>(uint64_t(paused_ms) * 1000 / 8, 1000);
    bool repeated = false;
    for (;;) {
        uint8_t status = 0;
        const kvx_status st = spirom_read_status(host, &status);
        if (st != KVXT_SUCCESS) return st;
        if ((status & 0x01) == 0) break;
        if (extra >= kMaxStatusExtraUs) return KVXT_TIMEOUT;
        plat_delay_us(static_cast<uint32_t>(step));
        extra += step;
        step *= 2;
        repeated = true;
    }
    s.status_extra_us = repeated ? extra : extra * 3 / 4;
    return KVXT_SUCCESS;
}

}  // namespace

void spirom_install_busy_waits() {
    mailbox_set_pacing(wait_out);
    // The busy part is waited out above, and a request half takes the
    // controller less than the two accesses of the next poll: a spin before
    // each poll would only add to every request.
    mailbox_set_poll_spin(0);
    uint32_t margin = kPartStatusWriteMarginMs;
    // Tests shorten it to see the fault it guards against; only ever on the
    // simulated machine, never on a real part.
    // The forced margin is then all the part gets: no status polls after it.
    bool settle = true;
    if (const char* v = kvx_env(KvxVar::test_status_margin_ms); v != nullptr && kvx_env(KvxVar::sim) != nullptr) {
        margin = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
        settle = false;
    }
    // The write enable and disable take effect as they are sent; only the
    // status write's self-timed cycle needs the part left alone.
    spirom_set_protect_pauses(0, margin);
    spirom_set_status_write_settle(settle ? settle_status_write : nullptr);
}

}  // namespace companion
