// SPDX-License-Identifier: GPL-2.0-or-later
// The record is written frame by frame with one write() each: a run cut by
// a signal or a power cut leaves every frame before the cut whole.
// The ID dword of each function is kept once, in its function frame, and
// not among the accesses (the scan asks it often; it cannot change while
// the run holds the lock); functions that answer all ones are absent and
// not recorded at all.
#include "platform/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/environment.h"
#include "platform/drivers.h"
#include "platform/record_format.h"
#include "platform/write_guard.h"

namespace {

constexpr uint32_t kEnable = 0x80000000u;

struct Pending {
    bool held = false;
    uint16_t slot = 0;
    uint8_t offset = 0, size = 0;
    bool write = false;
    uint32_t value = 0;
    uint64_t t_us = 0;
    uint32_t count = 0;
};

struct Recorder {
    const PlatformOps* inner = nullptr;
    PlatformOps ops{};
    std::string path;
    const char* program = "";
    int fd = -1;
    bool stopped = false;  // bound reached or a write failed: said once
    std::mutex mu;
    std::vector<uint8_t> frame;  // accesses not yet written
    ZlibDeflater z;              // started: frames are written compressed
    uint64_t written = 0;
    uint64_t content = 0;  // the record's size with its frames plain
    uint64_t accesses = 0;
    uint64_t last_us = 0;
    int last_slot = -1;
    Pending pending;
    std::bitset<PCI_SLOTS> seen, present;
    std::chrono::steady_clock::time_point start;
};
Recorder g_rec;
thread_local uint32_t t_latch = 0;

void put_varint(std::vector<uint8_t>& out, uint64_t v) { record_put_varint(out, v); }
void put_le(std::vector<uint8_t>& out, uint64_t v, unsigned bytes) { record_put_le(out, v, bytes); }

void stop(const std::string& why) {
    if (g_rec.stopped) return;
    g_rec.stopped = true;
    std::fprintf(stderr, "%s: %s: %s; the rest of the run is not recorded\n", g_rec.program,
                 kvx_var_name(KvxVar::record), why.c_str());
}

bool write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t put = ::write(g_rec.fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            stop(g_rec.path + ": " + std::strerror(put < 0 ? errno : ENOSPC));
            return false;
        }
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

void say_plain(const std::string& why) {
    std::fprintf(stderr, "%s: %s: %s; the record's frames are written uncompressed\n", g_rec.program,
                 kvx_var_name(KvxVar::record), why.c_str());
}

// One frame, one write.
void write_frame(RecordFrame kind, const std::vector<uint8_t>& payload) {
    if (g_rec.stopped || g_rec.fd < 0) return;
    const uint64_t plain = payload.size() + RECORD_FRAME_OVERHEAD;
    std::vector<uint8_t> f;
    if (g_rec.content + plain <= RECORD_FILE_MAX) {
        std::string failed;
        record_put_frame(f, kind, payload, &g_rec.z, &failed);
        if (!failed.empty()) say_plain(failed);
    }
    if (f.empty() || g_rec.written + f.size() > RECORD_FILE_MAX) {
        stop(g_rec.path + " reached its bound of " + std::to_string(RECORD_FILE_MAX >> 20) + " MB");
        return;
    }
    if (write_all(f.data(), f.size())) g_rec.written += f.size(), g_rec.content += plain;
}

void emit_pending() {
    Pending& p = g_rec.pending;
    if (!p.held) return;
    record_put_access(g_rec.frame, p.slot, p.offset, p.size, p.write, p.value, p.t_us - g_rec.last_us,
                      p.slot != g_rec.last_slot, p.count);
    g_rec.last_us = p.t_us;
    g_rec.last_slot = p.slot;
    ++g_rec.accesses;
    p.held = false;
}

void flush_frame() {
    emit_pending();
    if (g_rec.frame.empty()) return;
    write_frame(RecordFrame::accesses, g_rec.frame);
    g_rec.frame.clear();
}

uint64_t now_us() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - g_rec.start).count());
}

// Reads one dword of the function through the back end, the latch kept.
uint32_t inner_dword(uint32_t address, uint8_t offset) {
    g_rec.inner->out32(PORT_CONFIG_ADDRESS, (address & 0xFFFFFF00u) | offset);
    uint32_t v = g_rec.inner->in32(PORT_CONFIG_DATA);
    g_rec.inner->out32(PORT_CONFIG_ADDRESS, address);
    return v;
}

// The first access to a function: its function frame, or absent.
bool function_known(uint32_t address, uint16_t slot) {
    if (g_rec.seen[slot]) return g_rec.present[slot];
    g_rec.seen[slot] = true;
    const uint32_t id = inner_dword(address, 0);
    if ((id & 0xFFFF) == 0xFFFF) return false;
    g_rec.present[slot] = true;
    flush_frame();
    std::vector<uint8_t> f;
    put_le(f, slot, 2);
    put_le(f, id, 4);
    // Of ours: the configuration header too (of any other function only the IDs).
    const bool ours = (id & 0xFFFF) == WRITE_GUARD_VENDOR;
    std::string driver;
    if (g_rec.inner->kernel_drivers && g_rec.inner->sysfs_folder != nullptr) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", slot >> 8, (slot >> 3) & 0x1F, slot & 7);
        if (read_bound_driver(g_rec.inner->sysfs_folder(), name, &driver) != 0 || driver.size() > 255) driver.clear();
    }
    f.push_back(static_cast<uint8_t>((ours ? RECORD_FN_HEADER : 0) | (driver.empty() ? 0 : RECORD_FN_DRIVER)));
    if (ours)
        for (uint8_t o = 0; o < RECORD_FN_HEADER_BYTES; o += 4) put_le(f, inner_dword(address, o), 4);
    if (!driver.empty()) {
        f.push_back(static_cast<uint8_t>(driver.size()));
        f.insert(f.end(), driver.begin(), driver.end());
    }
    write_frame(RecordFrame::function, f);
    return true;
}

void note(uint16_t port, unsigned size, bool write, uint32_t value) {
    const uint32_t a = t_latch;
    if ((a & kEnable) == 0 || !is_config_data_port(port)) return;
    const uint16_t slot = static_cast<uint16_t>((a >> 8) & 0xFFFF);
    const uint8_t offset = static_cast<uint8_t>((a & 0xFC) + (port - PORT_CONFIG_DATA));
    std::lock_guard<std::mutex> lock(g_rec.mu);
    if (g_rec.stopped || !function_known(a, slot)) return;
    if (!write && offset < 4) return;  // the ID, in the function frame
    const uint64_t t = now_us();
    Pending& p = g_rec.pending;
    if (!write && p.held && !p.write && p.slot == slot && p.offset == offset && p.size == size && p.value == value &&
        offset == RECORD_POLL_OFFSET && size == 1) {
        ++p.count;
        return;
    }
    emit_pending();
    p = Pending{true, slot, offset, static_cast<uint8_t>(size), write, value, t, 1};
    if (write && offset == RECORD_POLL_OFFSET) flush_frame();
    else if (g_rec.frame.size() >= RECORD_FRAME_FLUSH) flush_frame();
}

void rec_out32(uint16_t port, uint32_t value) {
    if (port == PORT_CONFIG_ADDRESS) t_latch = value;
    else note(port, 4, true, value);
    g_rec.inner->out32(port, value);
}
void rec_out8(uint16_t port, uint8_t value) {
    note(port, 1, true, value);
    g_rec.inner->out8(port, value);
}
uint8_t rec_in8(uint16_t port) {
    uint8_t v = g_rec.inner->in8(port);
    note(port, 1, false, v);
    return v;
}
uint16_t rec_in16(uint16_t port) {
    uint16_t v = g_rec.inner->in16(port);
    note(port, 2, false, v);
    return v;
}
uint32_t rec_in32(uint16_t port) {
    uint32_t v = g_rec.inner->in32(port);
    if (port != PORT_CONFIG_ADDRESS) note(port, 4, false, v);
    return v;
}

void rec_finish() {
    {
        std::lock_guard<std::mutex> lock(g_rec.mu);
        flush_frame();
        std::vector<uint8_t> e;
        put_le(e, g_rec.accesses, 8);
        put_le(e, now_us(), 8);
        write_frame(RecordFrame::end, e);
        g_rec.z.end();
        if (g_rec.fd >= 0) ::close(g_rec.fd);
        g_rec.fd = -1;
    }
    if (g_rec.inner->finish) g_rec.inner->finish();
}

void put_field(std::vector<uint8_t>& out, RecordKey key, const std::string& text) {
    out.push_back(static_cast<uint8_t>(key));
    put_varint(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

// The arguments as the kernel keeps them, the program's own name left out.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return args;
    std::string all;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0 && all.size() < (1u << 20)) all.append(buf, got);
    std::fclose(f);
    size_t at = all.find('\0');
    while (at != std::string::npos && at + 1 < all.size()) {
        size_t next = all.find('\0', at + 1);
        args.push_back(all.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next;
    }
    return args;
}

}  // namespace

const PlatformOps* record_start(const char* program, const char* path, const PlatformOps* inner) {
    if (g_rec.fd >= 0) ::close(g_rec.fd);
    g_rec.inner = inner;
    g_rec.program = program;
    g_rec.path = path;
    g_rec.stopped = false;
    g_rec.frame.clear();
    g_rec.written = g_rec.content = g_rec.accesses = g_rec.last_us = 0;
    g_rec.last_slot = -1;
    g_rec.pending = Pending{};
    g_rec.seen.reset();
    g_rec.present.reset();
    g_rec.start = std::chrono::steady_clock::now();
    // A record is a new file: an existing one (another run's) is not overwritten.
    g_rec.fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (g_rec.fd < 0) {
        platform_start_refused(program, "%s: cannot create %s: %s", kvx_var_name(KvxVar::record), path,
                               std::strerror(errno));
        return nullptr;
    }
    std::string why;
    if (!g_rec.z.start(why)) say_plain(why);
    std::vector<uint8_t> head(RECORD_MAGIC, RECORD_MAGIC + sizeof RECORD_MAGIC);
    put_le(head, RECORD_VERSION, 2);
    put_le(head, 0, 2);
    if (!write_all(head.data(), head.size())) return nullptr;
    g_rec.written = g_rec.content = head.size();
    std::vector<uint8_t> h;
    put_field(h, RecordKey::program, program);
    put_field(h, RecordKey::version, KVX_VERSION);
    put_field(h, RecordKey::backend, inner->name);
    for (const std::string& a : own_arguments()) put_field(h, RecordKey::argument, a);
    write_frame(RecordFrame::header, h);

    g_rec.ops = *inner;
    g_rec.ops.out32 = rec_out32;
    g_rec.ops.out8 = rec_out8;
    g_rec.ops.in8 = rec_in8;
    g_rec.ops.in16 = rec_in16;
    g_rec.ops.in32 = rec_in32;
    g_rec.ops.finish = rec_finish;
    return &g_rec.ops;
}

uint32_t record_crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void record_put_le(std::vector<uint8_t>& out, uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void record_put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}
void record_put_frame(std::vector<uint8_t>& out, RecordFrame kind, std::span<const uint8_t> payload, ZlibDeflater* z,
                      std::string* failed) {
    const size_t at = out.size();
    if (z != nullptr && z->started() && !payload.empty()) {
        out.push_back(static_cast<uint8_t>(RecordFrame::compressed));
        record_put_le(out, 0, 4);  // its length, once known
        out.push_back(static_cast<uint8_t>(kind));
        record_put_varint(out, payload.size());
        std::string why;
        if (z->chunk(payload, out, why)) {
            const size_t len = out.size() - at - 5;
            for (unsigned i = 0; i < 4; ++i) out[at + 1 + i] = static_cast<uint8_t>(len >> (8 * i));
            record_put_le(out, record_crc32(std::span<const uint8_t>(out).subspan(at)), 4);
            return;
        }
        out.resize(at);
        if (failed != nullptr) *failed = why;
    }
    out.push_back(static_cast<uint8_t>(kind));
    record_put_le(out, payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
    record_put_le(out, record_crc32(std::span<const uint8_t>(out).subspan(at)), 4);
}
void record_put_access(std::vector<uint8_t>& out, uint16_t slot, uint8_t offset, uint8_t size, bool write,
                       uint32_t value, uint64_t dt_us, bool new_slot, uint32_t count) {
    uint8_t tag = static_cast<uint8_t>(size == 1 ? 0 : size == 2 ? 1 : 2);
    if (write) tag |= RECORD_TAG_WRITE;
    if (count > 1) tag |= RECORD_TAG_RUN;
    if (new_slot) tag |= RECORD_TAG_SLOT;
    out.push_back(tag);
    out.push_back(offset);
    record_put_le(out, value, size);
    record_put_varint(out, dt_us);
    if (new_slot) record_put_le(out, slot, 2);
    if (count > 1) record_put_varint(out, count);
}
