// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/interctl/mailbox.h"

#include "lib/core/log.h"
#include "lib/core/output.h"
#include "lib/pci/pci_config.h"
#include "platform/platform.h"
#include "platform/run_signals.h"

namespace {

uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

uint8_t ctrl_read(const KvxHost& h) {
    return pci_read_config_byte(u(h.bus), u(h.device), u(h.function), MBOX_CTRL_ADDR);
}

void ctrl_write(const KvxHost& h, uint8_t value) {
    pci_write_config_byte(u(h.bus), u(h.device), u(h.function), MBOX_CTRL_ADDR, value);
}

uint8_t reply_byte(const KvxHost& h, uint32_t reg) {
    return pci_read_config_byte(u(h.bus), u(h.device), u(h.function), reg);
}

uint32_t reply_dword(const KvxHost& h, uint32_t reg) {
    return pci_read_config_dword(u(h.bus), u(h.device), u(h.function), reg);
}

void request_dword(const KvxHost& h, uint32_t reg, uint32_t value) {
    pci_write_config_dword(u(h.bus), u(h.device), u(h.function), reg, value);
}

// Whole seconds since `start`; a clock that went backwards counts as none.
uint32_t whole_seconds_since(uint32_t start) {
    uint32_t now = plat_clock_ms();
    return now > start ? (now - start) / 1000 : 0;
}

void store_le(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

kvx_status wait_write_ready(const KvxHost& host) {
    const uint32_t start = plat_clock_ms();
    for (;;) {
        plat_spin(MBOX_POLL_SPIN);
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

// The two halves of a request. The wait before the first half is outside
// the transaction, so that a signal may cut it short.
kvx_status send_request(const KvxHost& host, Transaction& tx, uint8_t command, uint8_t space, uint16_t length,
                        uint32_t address, uint32_t data0, uint32_t data1) {
    kvx_status st = wait_write_ready(host);
    if (st != KVXT_SUCCESS) return st;
    tx.begin();
    request_dword(host, MBOX_WRITE_ADDR, uint32_t(command) | uint32_t(space) << 8 | uint32_t(length) << 16);
    request_dword(host, MBOX_WRITE_ADDR + 4, address);
    ctrl_write(host, MBOX_WRITE_BUSY);
    st = wait_write_ready(host);
    if (st != KVXT_SUCCESS) return st;
    request_dword(host, MBOX_WRITE_ADDR, data0);
    request_dword(host, MBOX_WRITE_ADDR + 4, data1);
    ctrl_write(host, MBOX_WRITE_BUSY);
    return KVXT_SUCCESS;
}

}  // namespace

kvx_status interctl_send_command(const KvxHost& host, uint8_t command, uint8_t space, uint16_t length, uint32_t address,
                                 uint32_t data0, uint32_t data1) {
    Transaction tx;
    return send_request(host, tx, command, space, length, address, data0, data1);
}

kvx_status interctl_read_memory(const KvxHost& host, uint8_t space, uint16_t length, uint32_t address, uint32_t data0,
                                uint32_t data1, uint8_t* out) {
    if (length > 8) return KVXT_INVALID_PARAMETER;
    Transaction tx;
    kvx_status st = send_request(host, tx, CMD_READ_MEMORY, space, length, address, data0, data1);
    if (st != KVXT_SUCCESS) return st;
    st = wait_read_ready(host);
    if (st != KVXT_SUCCESS) return st;
    // The first reply is the controller's business; only the second carries the data.
    (void)reply_dword(host, MBOX_READ_ADDR);
    (void)reply_dword(host, MBOX_READ_ADDR + 4);
    ctrl_write(host, MBOX_READ_READY);
    st = wait_read_ready(host);
    if (st != KVXT_SUCCESS) return st;
    if (length == 8) {
        store_le(out, reply_dword(host, MBOX_READ_ADDR));
        store_le(out + 4, reply_dword(host, MBOX_READ_ADDR + 4));
    } else {
        for (uint32_t i = 0; i < length; ++i) out[i] = reply_byte(host, MBOX_READ_ADDR + i);
    }
    ctrl_write(host, MBOX_READ_READY);
    return KVXT_SUCCESS;
}

kvx_status interctl_write_memory(const KvxHost& host, uint8_t space, uint16_t length, uint32_t address,
                                 const uint8_t* data) {
    if (length > 8) return KVXT_INVALID_PARAMETER;
    uint32_t packed[2] = {0, 0};
    for (uint32_t i = 0; i < length; ++i) packed[i / 4] |= uint32_t(data[i]) << (8 * (i % 4));
    return interctl_send_command(host, CMD_WRITE_MEMORY, space, length, address, packed[0], packed[1]);
}
