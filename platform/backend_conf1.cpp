// intel-conf1: configuration mechanism #1 with real port instructions.
// Needs root and a kernel that grants port I/O (iopl, else ioperm on
// 0xCF8-0xCFF); x86 only.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/backends.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>

namespace {

void conf1_out32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }
void conf1_out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
uint8_t conf1_in8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint16_t conf1_in16(uint16_t port) {
    uint16_t v;
    asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
uint32_t conf1_in32(uint16_t port) {
    uint32_t v;
    asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void conf1_finish() {}

const PlatformOps kConf1Ops = {.name = "intel-conf1",
                               .out32 = conf1_out32,
                               .out8 = conf1_out8,
                               .in8 = conf1_in8,
                               .in16 = conf1_in16,
                               .in32 = conf1_in32,
                               .clock_ms = host_clock_ms,
                               .delay_ms = host_delay_ms,
                               .spin = host_spin,
                               .finish = conf1_finish};

}  // namespace

const PlatformOps* backend_conf1_start(const char* program) {
    if (iopl(3) == 0) return &kConf1Ops;
    int iopl_errno = errno;
    if (ioperm(PORT_CONFIG_ADDRESS, 8, 1) == 0) return &kConf1Ops;
    int ioperm_errno = errno;
    std::fprintf(stderr, "%s: intel-conf1: no port access (iopl: %s; ioperm: %s); needs root and a kernel with port I/O\n",
                 program, std::strerror(iopl_errno), std::strerror(ioperm_errno));
    return nullptr;
}

#else

const PlatformOps* backend_conf1_start(const char* program) {
    std::fprintf(stderr, "%s: intel-conf1: port I/O exists only on x86 machines; use linux-sysfs\n", program);
    return nullptr;
}

#endif
