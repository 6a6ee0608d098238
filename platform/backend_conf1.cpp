// SPDX-License-Identifier: GPL-2.0-or-later
// intel-conf1: configuration mechanism #1 with real port instructions.
// Needs root and a kernel that grants port I/O (iopl, else ioperm on
// 0xCF8-0xCFF); x86 only.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/backends.h"
#include "platform/sysfs_folder.h"
#include "platform/write_guard.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>

namespace {

void port_out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
void port_out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
uint8_t port_in8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint16_t port_in16(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint32_t port_in32(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

constexpr uint32_t kEnable = 0x80000000u;

// The last value written to 0xCF8: the write guard needs to know which
// function a data-port write reaches.
struct Conf1State {
    uint32_t address = 0;
};
Conf1State g_conf1;


// Offset 0x00 of the addressed function, then the address as it was.
uint16_t guard_vendor(uint32_t address) {
    port_out32(PORT_CONFIG_ADDRESS, address & 0xFFFFFF00u);
    uint16_t vendor = port_in16(PORT_CONFIG_DATA);
    port_out32(PORT_CONFIG_ADDRESS, address);
    return vendor;
}

// Data-port writes reach only enabled addresses of our own functions.
bool write_allowed(uint16_t port) {
    if (!is_config_data_port(port)) return true;
    if ((g_conf1.address & kEnable) == 0) return false;
    return write_guard_allows("intel-conf1", g_conf1.address, guard_vendor);
}

// A function whose writes were refused reads as an absent one.
bool read_refused(uint16_t port) { return is_config_data_port(port) && write_guard_refused(g_conf1.address); }

void conf1_out32(uint16_t port, uint32_t value) {
    if (port == PORT_CONFIG_ADDRESS) g_conf1.address = value;
    if (write_allowed(port)) port_out32(port, value);
}
void conf1_out8(uint16_t port, uint8_t value) {
    if (write_allowed(port)) port_out8(port, value);
}
uint8_t conf1_in8(uint16_t port) { return read_refused(port) ? 0xFF : port_in8(port); }
uint16_t conf1_in16(uint16_t port) { return read_refused(port) ? 0xFFFF : port_in16(port); }
uint32_t conf1_in32(uint16_t port) { return read_refused(port) ? 0xFFFFFFFFu : port_in32(port); }
void conf1_finish() {}
// The functions' config files are the kernel's, whichever way they are reached.
std::string conf1_sysfs_folder() { return SYSFS_PCI_DEFAULT; }

const PlatformOps kConf1Ops = {.name = "intel-conf1",
                               .out32 = conf1_out32,
                               .out8 = conf1_out8,
                               .in8 = conf1_in8,
                               .in16 = conf1_in16,
                               .in32 = conf1_in32,
                               .clock_ms = host_clock_ms,
                               .delay_ms = host_delay_ms,
                               .spin = host_spin,
                               .finish = conf1_finish,
                               .workers_start = nullptr,
                               .worker_enter = nullptr,
                               .worker_leave = nullptr,
                               .delay_us = host_delay_us,
                               .single_address_port = true,
                               .sysfs_folder = conf1_sysfs_folder};

}  // namespace

const PlatformOps* backend_conf1_start(const char* program) {
    write_guard_reset();
    if (iopl(3) == 0) return &kConf1Ops;
    int iopl_errno = errno;
    if (ioperm(PORT_CONFIG_ADDRESS, 8, 1) == 0) return &kConf1Ops;
    int ioperm_errno = errno;
    platform_start_refused(program, "intel-conf1: no port access (iopl: %s; ioperm: %s); needs root and a kernel with port I/O",
                           std::strerror(iopl_errno), std::strerror(ioperm_errno));
    return nullptr;
}

#else

const PlatformOps* backend_conf1_start(const char* program) {
    platform_start_refused(program, "intel-conf1: port I/O exists only on x86 machines; use linux-sysfs");
    return nullptr;
}

#endif
