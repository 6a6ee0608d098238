// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/interctl/mailbox.h"

#include <cstdio>
#include <atomic>

#include "base/log.h"
#include "base/output.h"
#include "lib/pci/pci_config.h"
#include "platform/platform.h"
#include "lib/interctl/mailbox_record.h"
#include "base/run_signals.h"

namespace {

uint8_t ctrl_read(const KvxHost& h) {
    return pci_read_config_byte(pci_addr(h), MBOX_CTRL_ADDR);
}

void ctrl_write(const KvxHost& h, uint8_t value) {
    pci_write_config_byte(pci_addr(h), MBOX_CTRL_ADDR, value);
}

uint8_t reply_byte(const KvxHost& h, uint32_t reg) {
    return pci_read_config_byte(pci_addr(h), reg);
}

uint32_t reply_dword(const KvxHost& h, uint32_t reg) {
    return pci_read_config_dword(pci_addr(h), reg);
}

void request_dword(const KvxHost& h, uint32_t reg, uint32_t value) {
    pci_write_config_dword(pci_addr(h), reg, value);
}

// Whole seconds since `start`; a clock that went backwards counts as none.
uint32_t whole_seconds_since(uint32_t start) {
    uint32_t now = plat_clock_ms();
    return now > start ? (now - start) / 1000 : 0;
}

void store_le(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::atomic<MailboxPacing> g_pacing{nullptr};
std::atomic<uint32_t> g_poll_spin{MBOX_POLL_SPIN};

}  // namespace

void mailbox_set_pacing(MailboxPacing pacing) { g_pacing.store(pacing); }
void mailbox_set_poll_spin(uint32_t turns) { g_poll_spin.store(turns); }

kvx_status wait_write_ready(const KvxHost& host) {
    const uint32_t start = plat_clock_ms();
    for (;;) {
        if (uint32_t turns = g_poll_spin.load(std::memory_order_relaxed)) plat_spin(turns);
        for (;;) {
            uint8_t value = ctrl_read(host);
            if (value == 0xFF) {
                out_printf("wait_write_ready!!, ret = KVXT_IO_ERROR, value[%x]\n", value);
                return KVXT_IO_ERROR;
            }
            if (value & MBOX_WRITE_BUSY) {
                if (whole_seconds_since(start) > MBOX_WRITE_TIMEOUT_S) {
                    out_printf("wait_write_ready!!, ret = KVXT_TIMEOUT, value[%x]\n", value);
                    return KVXT_TIMEOUT;
                }
                break;  // spin, then poll again
            }
            value = ctrl_read(host);
            if (!(value & MBOX_WRITE_BUSY)) return KVXT_SUCCESS;
            if (log_level()) out_printf("wait_write_ready overwrite\n");
            // A byte that keeps contradicting itself must not hold us here for ever.
            if (whole_seconds_since(start) > MBOX_WRITE_TIMEOUT_S) {
                out_printf("wait_write_ready!!, ret = KVXT_TIMEOUT, value[%x]\n", value);
                return KVXT_TIMEOUT;
            }
        }
    }
}

kvx_status wait_read_ready(const KvxHost& host) {
    const uint32_t start = plat_clock_ms();
    for (;;) {
        uint8_t value = ctrl_read(host);
        if (value == 0xFF) return KVXT_IO_ERROR;
        if (value & MBOX_READ_READY) {
            value = ctrl_read(host);
            if (value & MBOX_READ_READY) return KVXT_SUCCESS;
            if (log_level()) out_printf("wait_read_ready overwrite\n");
        }
        if (whole_seconds_since(start) > MBOX_READ_TIMEOUT_S) return KVXT_TIMEOUT;
    }
}

namespace {

// A transaction from its first request half on; a signal waits for its end.
struct Transaction {
    bool open = false;
    void begin() {
        run_signals_transaction_begin();
        open = true;
    }
    ~Transaction() {
        if (open) run_signals_transaction_end();
    }
};

const char* command_name(uint8_t code) {
    switch (code) {
        case CMD_READ_MEMORY: return "READ_MEMORY";
        case CMD_WRITE_MEMORY: return "WRITE_MEMORY";
        case CMD_SPI_INSTRUCTION: return "SPI_INSTRUCTION";
        case CMD_SPI_CONTROL: return "SPI_CONTROL";
        case CMD_SPI_WRITE_STATUS: return "SPI_WRITE_STATUS";
        case CMD_ERASE_SPI_SECTOR: return "ERASE_SPI_SECTOR";
        case CMD_START: return "START";
        case CMD_START_DELAY: return "START_DELAY";
        case CMD_LOOP: return "LOOP";
        case CMD_END: return "END";
        default: return "an unknown command";
    }
}

// Takes and releases the replies a transaction still owes; a reply that
// does not come (the count may be one too many when a run was cut off
// between a release and its record) ends the wait.
void release_owed(const KvxHost& host, MboxRecord* rec, uint32_t owed) {
    while (owed > 0) {
        if (wait_read_ready(host) != KVXT_SUCCESS) break;
        (void)reply_dword(host, MBOX_READ_ADDR);
        (void)reply_dword(host, MBOX_READ_ADDR + 4);
        ctrl_write(host, MBOX_READ_READY);
        mbox_record_phase(rec, MboxPhase::REPLIES_OWED, --owed);
    }
}

// Completes the transaction an earlier run left on this controller, before
// this run's first request: the request's own second half where only the
// first was handed over, then the replies still owed. A record caught
// between "about to hand over" and "handed over" cannot be decided: the
// host is refused, never guessed at.
kvx_status settle_left(const KvxHost& host, MboxHostRecord& hr, Transaction& tx) {
    const MboxTransaction left = hr.left;
    hr.settled = true;
    const PciAddr at = pci_addr(host);
    const unsigned bus = at.bus & 0xFF, dev = at.device & 0x1F, fn = at.function & 7;
    const char* name = command_name(static_cast<uint8_t>(left.half1[0]));
    if (left.phase == MboxPhase::HALF1_ABOUT || left.phase == MboxPhase::HALF2_ABOUT) {
        hr.refused = true;
        std::fprintf(stderr,
                     "%s: %02x:%02x.%x: an earlier run was cut off while handing a request half (%s) to this "
                     "controller, and whether it took it cannot be known; nothing is sent to it: power-cycle the "
                     "machine first (its own reset is itself a mailbox request)\n",
                     platform_program(), bus, dev, fn, name);
        return KVXT_IO_ERROR;
    }
    tx.begin();
    if (left.phase == MboxPhase::HALF1_GIVEN) {
        kvx_status st = wait_write_ready(host);
        if (st != KVXT_SUCCESS) return st;
        request_dword(host, MBOX_WRITE_ADDR, left.half2[0]);
        request_dword(host, MBOX_WRITE_ADDR + 4, left.half2[1]);
        mbox_record_phase(hr.record, MboxPhase::HALF2_ABOUT, left.replies);
        ctrl_write(host, MBOX_WRITE_BUSY);
        mbox_record_phase(hr.record, MboxPhase::REPLIES_OWED, left.replies);
    }
    release_owed(host, hr.record, left.replies);
    mbox_record_clear(hr.record);
    std::fprintf(stderr, "%s: %02x:%02x.%x: completed the mailbox request (%s) that an earlier run left unfinished\n",
                 platform_program(), bus, dev, fn, name);
    return KVXT_SUCCESS;
}

// The two halves of a request. The wait before the first half is outside
// the transaction, so that a signal may cut it short. Each hand-over is
// recorded before and after it; `replies` is what the request will owe.
kvx_status send_request(const KvxHost& host, Transaction& tx, MboxRecord** rec_out, uint8_t command, uint8_t space,
                        uint16_t length, uint32_t address, uint32_t data0, uint32_t data1, uint32_t replies) {
    MboxHostRecord& hr = mbox_host_record(pci_addr(host));
    if (hr.refused) return KVXT_IO_ERROR;
    if (!hr.settled) {
        Transaction earlier;
        kvx_status st = settle_left(host, hr, earlier);
        if (st != KVXT_SUCCESS) return st;
    }
    MboxRecord* rec = hr.record;
    *rec_out = rec;
    kvx_status st = wait_write_ready(host);
    if (st != KVXT_SUCCESS) return st;
    tx.begin();
    MboxTransaction t;
    t.phase = MboxPhase::HALF1_ABOUT;
    t.half1[0] = uint32_t(command) | uint32_t(space) << 8 | uint32_t(length) << 16;
    t.half1[1] = address;
    t.half2[0] = data0;
    t.half2[1] = data1;
    t.replies = replies;
    request_dword(host, MBOX_WRITE_ADDR, t.half1[0]);
    request_dword(host, MBOX_WRITE_ADDR + 4, t.half1[1]);
    mbox_record_set(rec, t);
    ctrl_write(host, MBOX_WRITE_BUSY);
    mbox_record_phase(rec, MboxPhase::HALF1_GIVEN, replies);
    st = wait_write_ready(host);
    if (st != KVXT_SUCCESS) return st;
    request_dword(host, MBOX_WRITE_ADDR, data0);
    request_dword(host, MBOX_WRITE_ADDR + 4, data1);
    mbox_record_phase(rec, MboxPhase::HALF2_ABOUT, replies);
    ctrl_write(host, MBOX_WRITE_BUSY);
    if (replies == 0) mbox_record_clear(rec);
    else mbox_record_phase(rec, MboxPhase::REPLIES_OWED, replies);
    if (MailboxPacing pacing = g_pacing.load(std::memory_order_relaxed)) pacing(host, command, length, data0, data1);
    return KVXT_SUCCESS;
}

}  // namespace

kvx_status interctl_send_command(const KvxHost& host, uint8_t command, uint8_t space, uint16_t length, uint32_t address,
                                 uint32_t data0, uint32_t data1) {
    Transaction tx;
    MboxRecord* rec = nullptr;
    return send_request(host, tx, &rec, command, space, length, address, data0, data1, 0);
}

kvx_status interctl_read_memory(const KvxHost& host, uint8_t space, uint16_t length, uint32_t address, uint32_t data0,
                                uint32_t data1, uint8_t* out) {
    if (length > 8) return KVXT_INVALID_PARAMETER;
    Transaction tx;
    MboxRecord* rec = nullptr;
    kvx_status st = send_request(host, tx, &rec, CMD_READ_MEMORY, space, length, address, data0, data1, 2);
    if (st != KVXT_SUCCESS) return st;
    st = wait_read_ready(host);
    if (st != KVXT_SUCCESS) return st;
    // The first reply is the controller's business; only the second carries the data.
    (void)reply_dword(host, MBOX_READ_ADDR);
    (void)reply_dword(host, MBOX_READ_ADDR + 4);
    ctrl_write(host, MBOX_READ_READY);
    mbox_record_phase(rec, MboxPhase::REPLIES_OWED, 1);
    st = wait_read_ready(host);
    if (st != KVXT_SUCCESS) return st;
    if (length == 8) {
        store_le(out, reply_dword(host, MBOX_READ_ADDR));
        store_le(out + 4, reply_dword(host, MBOX_READ_ADDR + 4));
    } else {
        for (uint32_t i = 0; i < length; ++i) out[i] = reply_byte(host, MBOX_READ_ADDR + i);
    }
    ctrl_write(host, MBOX_READ_READY);
    mbox_record_clear(rec);
    return KVXT_SUCCESS;
}

kvx_status interctl_write_memory(const KvxHost& host, uint8_t space, uint16_t length, uint32_t address,
                                 const uint8_t* data) {
    if (length > 8) return KVXT_INVALID_PARAMETER;
    uint32_t packed[2] = {0, 0};
    for (uint32_t i = 0; i < length; ++i) packed[i / 4] |= uint32_t(data[i]) << (8 * (i % 4));
    return interctl_send_command(host, CMD_WRITE_MEMORY, space, length, address, packed[0], packed[1]);
}
