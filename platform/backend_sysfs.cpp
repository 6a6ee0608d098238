// SPDX-License-Identifier: GPL-2.0-or-later
// linux-sysfs: configuration mechanism #1 decoded in software and carried
// out on /sys/bus/pci/devices/0000:BB:DD.F/config.
//
// The bus scan probes every bus/device/function, so the present functions
// are listed once at start: an absent one answers all ones without a system
// call, and a scan may pass over it (next_present). Each present function's config file is opened on first use
// and kept open; each data-port access is exactly one pread/pwrite of the
// same size at the same offset.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/backends.h"
#include "base/environment.h"
#include "platform/hw_backends.h"
#include "platform/write_guard.h"

namespace {

constexpr uint32_t kEnable = 0x80000000u;
constexpr size_t kSlots = PCI_SLOTS;

struct SysfsFunction {
    uint8_t bus = 0, device = 0, function = 0;
    int fd = -1;
    bool tried_open = false;  // opened once; a failed open is not retried (atomic_ref: workers)
    bool writable = false;
    int write_errno = 0;      // why it was opened read-only
    // Offset 0 (vendor and device ID) as first read: it cannot change while
    // the run holds the lock, and the scan asks it once per device ID.
    bool id_read = false;
    uint32_t id = 0;
};

struct SysfsBackend {
    std::string devices_dir = std::string(SYSFS_PCI_DEFAULT) + "/devices";
    bool root = false;                   // effective user is root
    std::vector<SysfsFunction> functions;
    std::array<uint64_t, kSlots / 64> present{};  // one bit per bus/device/function
    std::array<uint16_t, kSlots> slot{};          // index into functions where present
    std::atomic<bool> reported{false};   // the one failure line of the run
    std::mutex open_mu;                  // workers open their functions' files
    SysfsCounts counts;
};
SysfsBackend g_sysfs;
// Last value written to 0xCF8, by this thread: every worker addresses its
// own host. The counts are kept per thread too and summed when asked.
thread_local uint32_t t_address = 0;

struct Counters {
    std::atomic<uint64_t> opens{0}, reads{0}, writes{0};
};
Counters g_count;
void count(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

size_t slot_of(uint32_t bus, uint32_t device, uint32_t function) {
    return (static_cast<size_t>(bus) << 8) | (static_cast<size_t>(device) << 3) | function;
}

// The one failure line of the run: what failed, the system's error text
// (err 0: none) and, where it is plain, the cause.
void report(const SysfsFunction& f, const std::string& what, int err, bool write) {
    if (g_sysfs.reported.exchange(true)) return;
    ++g_sysfs.counts.failures_reported;
    std::string line = what;
    if (err != 0) line += std::string(": ") + std::strerror(err);
    bool refused = err == EACCES || err == EPERM || err == EROFS || err == 0;
    if (!g_sysfs.root && refused)
        line += "; not running as root, and full configuration access needs root";
    else if (g_sysfs.root && (err == EPERM || err == EIO))
        line += std::string("; refused although running as root: kernel lockdown or the platform blocks "
                            "configuration ") + (write ? "writes" : "reads");
    std::fprintf(stderr, "%s: linux-sysfs: %02x:%02x.%x: %s\n", platform_program(), f.bus, f.device, f.function,
                 line.c_str());
}

std::string config_path(const SysfsFunction& f) {
    char name[32];
    std::snprintf(name, sizeof name, "/0000:%02x:%02x.%x/config", f.bus, f.device, f.function);
    return g_sysfs.devices_dir + name;
}

// The scan's fast path: does the latched address name a present function?
inline bool addressed_present() {
    uint32_t a = t_address;
    size_t s = (a >> 8) & 0xFFFF;  // bus, device, function bits in a row
    return (a & kEnable) != 0 && (g_sysfs.present[s >> 6] >> (s & 63) & 1) != 0;
}

void open_config(SysfsFunction& f);

// The function the latched address names, opened; nullptr when the address
// is disabled, the function is absent or its file cannot be opened.
SysfsFunction* addressed_function() {
    if (!addressed_present()) return nullptr;
    SysfsFunction& f = g_sysfs.functions[g_sysfs.slot[(t_address >> 8) & 0xFFFF]];
    if (!std::atomic_ref<bool>(f.tried_open).load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(g_sysfs.open_mu);
        if (!std::atomic_ref<bool>(f.tried_open).load(std::memory_order_relaxed)) open_config(f);
    }
    return f.fd >= 0 ? &f : nullptr;
}

// Opens the function's config file once: read-write, else read-only.
void open_config(SysfsFunction& f) {
    {
        std::string path = config_path(f);
        count(g_count.opens);
        f.fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (f.fd >= 0) {
            f.writable = true;
        } else if (errno == EACCES || errno == EPERM || errno == EROFS) {
            f.write_errno = errno;
            count(g_count.opens);
            f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (f.fd < 0) report(f, "cannot open " + path, errno, false);
    }
    std::atomic_ref<bool>(f.tried_open).store(true, std::memory_order_release);
}

off_t data_offset(uint16_t port) {
    return static_cast<off_t>((t_address & 0xFC) + static_cast<uint32_t>(port - PORT_CONFIG_DATA));
}


// One pread of `size` bytes; all ones when it cannot be done, or when
// writes to the function were refused (it then answers as an absent one).
[[gnu::noinline]] uint32_t read_data(uint16_t port, unsigned size) {
    uint32_t all_ones = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (!is_config_data_port(port) || write_guard_refused(t_address)) return all_ones;
    SysfsFunction* f = addressed_function();
    if (f == nullptr) return all_ones;
    std::array<uint8_t, 4> bytes{};
    off_t offset = data_offset(port);
    if (offset < 4 && f->id_read) return (f->id >> (8 * offset)) & all_ones;
    const bool id_dword = offset == 0 && size == 4;
    count(g_count.reads);
    ssize_t got = ::pread(f->fd, bytes.data(), size, offset);
    if (got != static_cast<ssize_t>(size)) {
        char what[96];
        if (got < 0)
            std::snprintf(what, sizeof what, "reading config offset 0x%02lx failed", static_cast<long>(offset));
        else
            std::snprintf(what, sizeof what, "reading config offset 0x%02lx gave %ld of %u bytes",
                          static_cast<long>(offset), static_cast<long>(got), size);
        report(*f, what, got < 0 ? errno : 0, false);
        return all_ones;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    if (id_dword) {
        f->id = value;
        f->id_read = true;
    }
    return value;
}

// The write guard's look at offset 0x00 of the function being written.
uint16_t guard_vendor(uint32_t address) {
    (void)address;  // the latched address, which addressed_function() decodes
    SysfsFunction* f = addressed_function();
    if (f == nullptr) return 0xFFFF;
    if (f->id_read) return static_cast<uint16_t>(f->id);
    std::array<uint8_t, 2> id{};
    count(g_count.reads);
    if (::pread(f->fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) return 0xFFFF;
    return static_cast<uint16_t>(id[0] | id[1] << 8);
}

// One pwrite of `size` bytes; dropped when it cannot be done or when the
// function is not a controller of ours.
[[gnu::noinline]] void write_data(uint16_t port, uint32_t value, unsigned size) {
    if (!is_config_data_port(port)) return;
    SysfsFunction* f = addressed_function();
    if (f == nullptr) return;
    if (!write_guard_allows("linux-sysfs", t_address, guard_vendor)) return;
    off_t offset = data_offset(port);
    if (!f->writable) {
        char what[96];
        std::snprintf(what, sizeof what, "config file open read-only, write at offset 0x%02lx dropped",
                      static_cast<long>(offset));
        report(*f, what, f->write_errno, true);
        return;
    }
    std::array<uint8_t, 4> bytes{};
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    count(g_count.writes);
    ssize_t put = ::pwrite(f->fd, bytes.data(), size, offset);
    if (put != static_cast<ssize_t>(size)) {
        char what[96];
        if (put < 0)
            std::snprintf(what, sizeof what, "writing config offset 0x%02lx failed", static_cast<long>(offset));
        else
            std::snprintf(what, sizeof what, "writing config offset 0x%02lx took %ld of %u bytes",
                          static_cast<long>(offset), static_cast<long>(put), size);
        report(*f, what, put < 0 ? errno : 0, true);
    }
}

void sysfs_out32(uint16_t port, uint32_t value) {
    if (port == PORT_CONFIG_ADDRESS)
        t_address = value;
    else
        write_data(port, value, 4);
}
void sysfs_out8(uint16_t port, uint8_t value) { write_data(port, value, 1); }
// Absent functions answer here, without a call into the slow path.
uint8_t sysfs_in8(uint16_t port) { return addressed_present() ? static_cast<uint8_t>(read_data(port, 1)) : 0xFF; }
uint16_t sysfs_in16(uint16_t port) {
    return addressed_present() ? static_cast<uint16_t>(read_data(port, 2)) : 0xFFFF;
}
uint32_t sysfs_in32(uint16_t port) {
    if (port == PORT_CONFIG_ADDRESS) return t_address;
    return addressed_present() ? read_data(port, 4) : 0xFFFFFFFFu;
}

// The listed functions' bits, from `slot` on.
uint32_t sysfs_next_present(uint32_t slot) {
    for (size_t w = slot >> 6; w < g_sysfs.present.size(); ++w) {
        uint64_t bits = g_sysfs.present[w];
        if (w == slot >> 6) bits &= ~uint64_t{0} << (slot & 63);
        if (bits != 0) return static_cast<uint32_t>(w << 6 | static_cast<size_t>(std::countr_zero(bits)));
    }
    return PCI_SLOTS;
}

void sysfs_finish() {
    for (SysfsFunction& f : g_sysfs.functions) {
        if (f.fd >= 0) ::close(f.fd);
        f.fd = -1;
    }
}

const PlatformOps kSysfsOps = {.name = "linux-sysfs",
                               .out32 = sysfs_out32,
                               .out8 = sysfs_out8,
                               .in8 = sysfs_in8,
                               .in16 = sysfs_in16,
                               .in32 = sysfs_in32,
                               .clock_ms = host_clock_ms,
                               .delay_ms = host_delay_ms,
                               .spin = host_spin,
                               .finish = sysfs_finish,
                               .delay_us = host_delay_us,
                               .kernel_drivers = true,
                               .sysfs_folder = sysfs_root,
                               .next_present = sysfs_next_present};

// "0000:BB:DD.F" of domain 0; false for anything else.
bool parse_name(const char* name, uint32_t* bus, uint32_t* device, uint32_t* function) {
    unsigned domain = 0, b = 0, d = 0, f = 0;
    int end = 0;
    if (std::strlen(name) != 12) return false;
    if (std::sscanf(name, "%4x:%2x:%2x.%1x%n", &domain, &b, &d, &f, &end) != 4 || end != 12) return false;
    if (domain != 0 || b > 0xFF || d > 0x1F || f > 7) return false;
    *bus = b;
    *device = d;
    *function = f;
    return true;
}

}  // namespace

void sysfs_reset() {
    sysfs_finish();
    g_sysfs.functions.clear();
    g_sysfs.present.fill(0);
    t_address = 0;
    g_sysfs.reported = false;
    g_sysfs.counts = SysfsCounts{};
    g_count.opens = 0;
    g_count.reads = 0;
    g_count.writes = 0;
    write_guard_reset();
}

SysfsCounts sysfs_counts() {
    SysfsCounts c = g_sysfs.counts;
    c.opens = g_count.opens.load();
    c.reads = g_count.reads.load();
    c.writes = g_count.writes.load();
    return c;
}

std::string sysfs_root() {
    const std::string& d = g_sysfs.devices_dir;
    size_t slash = d.find_last_of('/');
    return slash == std::string::npos ? "." : d.substr(0, slash);
}

const PlatformOps* backend_sysfs_start_at(const char* program, const char* devices_dir) {
    sysfs_reset();
    g_sysfs.devices_dir = devices_dir;
    g_sysfs.root = ::geteuid() == 0;
    ++g_sysfs.counts.listings;
    DIR* dir = ::opendir(devices_dir);
    if (dir == nullptr) {
        platform_start_refused(program, "linux-sysfs: cannot list %s: %s", devices_dir, std::strerror(errno));
        return nullptr;
    }
    while (const dirent* e = ::readdir(dir)) {
        uint32_t b = 0, d = 0, f = 0;
        if (!parse_name(e->d_name, &b, &d, &f)) continue;
        size_t s = slot_of(b, d, f);
        if (g_sysfs.present[s >> 6] >> (s & 63) & 1) continue;
        g_sysfs.present[s >> 6] |= uint64_t{1} << (s & 63);
        g_sysfs.slot[s] = static_cast<uint16_t>(g_sysfs.functions.size());
        SysfsFunction fn;
        fn.bus = static_cast<uint8_t>(b);
        fn.device = static_cast<uint8_t>(d);
        fn.function = static_cast<uint8_t>(f);
        g_sysfs.functions.push_back(fn);
    }
    ::closedir(dir);
    g_sysfs.counts.functions = static_cast<uint32_t>(g_sysfs.functions.size());
    return &kSysfsOps;
}

// KVX_SYSFS_PATH names the sysfs PCI folder (pciutils' sysfs.path), so a
// fake tree or a mounted twin can stand in for /sys/bus/pci.
std::string sysfs_path() {
    const char* root = kvx_env(KvxVar::sysfs_path);
    return root != nullptr ? root : SYSFS_PCI_DEFAULT;
}

const PlatformOps* backend_sysfs_start(const char* program) {
    const std::string devices = sysfs_path() + "/devices";
    return backend_sysfs_start_at(program, devices.c_str());
}
