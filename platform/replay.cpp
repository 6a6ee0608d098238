// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/replay.h"

#include <unistd.h>

#include <fcntl.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/backends.h"
#include "platform/record_format.h"

namespace {

uint64_t get_le(const uint8_t* p, unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

// A payload read front to back; any read past its end marks it bad.
struct Cursor {
    const uint8_t* p;
    size_t left;
    bool bad = false;
    bool take(size_t n) {
        if (bad || left < n) return bad = true, false;
        return true;
    }
    uint64_t le(unsigned n) {
        if (!take(n)) return 0;
        uint64_t v = get_le(p, n);
        p += n, left -= n;
        return v;
    }
    uint64_t varint() {
        uint64_t v = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (!take(1)) return 0;
            uint8_t b = *p++;
            --left;
            v |= uint64_t{b & 0x7Fu} << shift;
            if ((b & 0x80) == 0) return v;
        }
        bad = true;
        return 0;
    }
    std::string bytes(size_t n) {
        if (!take(n)) return "";
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n, left -= n;
        return s;
    }
};

std::string slot_name(uint16_t slot) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x:%02x.%x", slot >> 8, (slot >> 3) & 0x1F, slot & 7);
    return b;
}

// One frame's payload into `out`; "" or the reason it is bad.
std::string parse_frame(RecordFrame kind, Cursor c, Record& out, std::vector<int32_t>& fn_of_slot, int& last_slot,
                        uint64_t& t_us, uint64_t& end_count) {
    switch (kind) {
        case RecordFrame::header:
            while (c.left > 0 && !c.bad) {
                const auto key = static_cast<RecordKey>(c.le(1));
                const uint64_t n = c.varint();
                if (n > c.left) return "a header field runs past its frame";
                std::string text = c.bytes(static_cast<size_t>(n));
                if (key == RecordKey::program) out.program = text;
                else if (key == RecordKey::version) out.version = text;
                else if (key == RecordKey::backend) out.backend = text;
                else if (key == RecordKey::argument) out.arguments.push_back(text);
                else return "unknown header field " + std::to_string(static_cast<unsigned>(key));
            }
            if (out.program.empty() || out.backend.empty()) return "the header names no program or back end";
            return c.bad ? "a header field runs past its frame" : "";
        case RecordFrame::function: {
            RecordedFunction f;
            f.slot = static_cast<uint16_t>(c.le(2));
            f.id = static_cast<uint32_t>(c.le(4));
            const uint8_t flags = static_cast<uint8_t>(c.le(1));
            if (flags & ~(RECORD_FN_HEADER | RECORD_FN_DRIVER)) return "unknown function flags";
            if (flags & RECORD_FN_HEADER) {
                std::string h = c.bytes(RECORD_FN_HEADER_BYTES);
                std::memcpy(f.header.data(), h.data(), h.size());
                f.has_header = !c.bad;
            }
            if (flags & RECORD_FN_DRIVER) f.driver = c.bytes(static_cast<size_t>(c.le(1)));
            if (c.bad || c.left != 0) return "a function frame of the wrong length";
            if ((f.id & 0xFFFF) == 0xFFFF) return "function " + slot_name(f.slot) + " recorded as absent";
            if (fn_of_slot[f.slot] >= 0) return "function " + slot_name(f.slot) + " recorded twice";
            fn_of_slot[f.slot] = static_cast<int32_t>(out.functions.size());
            out.functions.push_back(f);
            return "";
        }
        case RecordFrame::accesses:
            while (c.left > 0) {
                const uint8_t tag = static_cast<uint8_t>(c.le(1));
                if (tag & ~RECORD_TAG_KNOWN || (tag & RECORD_TAG_SIZE) == 3) return "an access of unknown form";
                RecordedAccess a;
                a.size = static_cast<uint8_t>(1u << (tag & RECORD_TAG_SIZE));
                a.write = (tag & RECORD_TAG_WRITE) != 0;
                a.offset = static_cast<uint8_t>(c.le(1));
                a.value = static_cast<uint32_t>(c.le(a.size));
                t_us += c.varint();
                a.t_us = t_us;
                if (tag & RECORD_TAG_SLOT) last_slot = static_cast<int>(c.le(2));
                if (tag & RECORD_TAG_RUN) {
                    const uint64_t n = c.varint();
                    if (n < 2 || n > UINT32_MAX || a.write) return "a run of accesses of the wrong form";
                    a.count = static_cast<uint32_t>(n);
                }
                if (c.bad) return "an access runs past its frame";
                if (last_slot < 0 || fn_of_slot[static_cast<size_t>(last_slot)] < 0)
                    return "an access to a function the record does not list";
                if (a.offset % a.size != 0) return "an access not aligned to its size";
                a.slot = static_cast<uint16_t>(last_slot);
                out.accesses.push_back(a);
            }
            return "";
        case RecordFrame::end:
            end_count = c.le(8);
            (void)c.le(8);
            if (c.bad || c.left != 0) return "an end frame of the wrong length";
            if (end_count != out.accesses.size())
                return "the end frame counts " + std::to_string(end_count) + " accesses, the frames hold " +
                       std::to_string(out.accesses.size());
            out.ended = true;
            return "";
        case RecordFrame::compressed:  // not in a version 1 record
            break;
    }
    return "a frame of unknown kind " + std::to_string(static_cast<unsigned>(kind));
}

}  // namespace

bool is_record_file(const std::string& path) {
    // Never waits: a FIFO or a device is no record (the machine-file reader
    // refuses it with its reason).
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char magic[sizeof RECORD_MAGIC] = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool read_all = regular && ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic);
    ::close(fd);
    return read_all && std::memcmp(magic, RECORD_MAGIC, sizeof magic) == 0;
}

bool record_read(const std::string& path, Record& out, std::string& error, bool accept_cut) {
    out = Record{};
    auto fail = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<uint64_t>(st.st_size) > RECORD_FILE_MAX)
        return fail("holds " + std::to_string(st.st_size) + " bytes, more than a record may (" +
                    std::to_string(RECORD_FILE_MAX >> 20) + " MB)");
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data(static_cast<size_t>(st.st_size));
    if (!in || !in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
        return fail("cannot be read");
    if (data.size() < RECORD_FILE_HEADER) {
        if (data.size() < sizeof RECORD_MAGIC || std::memcmp(data.data(), RECORD_MAGIC, sizeof RECORD_MAGIC) != 0)
            return fail("not a record");
        return fail("truncated: " + std::to_string(data.size()) + " bytes, shorter than a record's file header");
    }
    if (std::memcmp(data.data(), RECORD_MAGIC, sizeof RECORD_MAGIC) != 0) return fail("not a record");
    const uint64_t version = get_le(data.data() + 8, 2);
    if (version < RECORD_VERSION_OLDEST || version > RECORD_VERSION)
        return fail("a record of version " + std::to_string(version) + "; this program reads versions " +
                    std::to_string(RECORD_VERSION_OLDEST) + (RECORD_VERSION == RECORD_VERSION_OLDEST + 1 ? " and " : " to ") +
                    std::to_string(RECORD_VERSION));
    if (get_le(data.data() + 10, 2) != 0) return fail("corrupted: the file header's reserved bytes are not zero");
    const bool compressed_kind = version >= 2;
    auto at = [](size_t pos) { return std::to_string(pos); };

    // First the frames' lengths and check sums over the whole file, and the
    // size the record holds once inflated: too much is refused before
    // anything is inflated.
    size_t pos = RECORD_FILE_HEADER;
    uint64_t content = RECORD_FILE_HEADER;
    std::string cut;  // why the record stops before its end frame
    while (pos < data.size()) {
        const size_t left = data.size() - pos;
        if (left < 5) {
            cut = "a frame header cut off at byte " + at(pos);
            break;
        }
        const auto kind = static_cast<RecordFrame>(data[pos]);
        const uint64_t len = get_le(&data[pos + 1], 4);
        if (len > RECORD_FRAME_MAX)
            return fail("corrupted: the frame at byte " + at(pos) + " claims " + std::to_string(len) +
                        " bytes, more than a frame may");
        if (left < len + RECORD_FRAME_OVERHEAD) {
            cut = "the frame at byte " + at(pos) + " cut off";
            break;
        }
        const uint32_t crc = static_cast<uint32_t>(get_le(&data[pos + 5 + len], 4));
        if (record_crc32(std::span<const uint8_t>(&data[pos], static_cast<size_t>(len) + 5)) != crc)
            return fail("corrupted: the frame at byte " + at(pos) + " fails its check sum");
        uint64_t plain = len;
        if (compressed_kind && kind == RecordFrame::compressed) {
            Cursor c{&data[pos + 5], static_cast<size_t>(len)};
            (void)c.le(1);
            plain = c.varint();
            if (c.bad)
                return fail("corrupted: the frame at byte " + at(pos) + ": a compressed frame shorter than its header");
            if (plain > RECORD_FRAME_MAX)
                return fail("corrupted: the frame at byte " + at(pos) + " declares " + std::to_string(plain) +
                            " bytes inflated, more than a frame may");
        }
        content += plain + RECORD_FRAME_OVERHEAD;
        if (content > RECORD_FILE_MAX)
            return fail("its frames inflate to more than a record may hold (" + std::to_string(RECORD_FILE_MAX >> 20) +
                        " MB)");
        pos += static_cast<size_t>(len) + RECORD_FRAME_OVERHEAD;
    }
    const size_t whole = pos;

    // Then each whole frame, in order: the compressed ones are one stream.
    std::vector<int32_t> fn_of_slot(PCI_SLOTS, -1);
    int last_slot = -1;
    uint64_t t_us = 0, end_count = 0;
    ZlibInflater z;
    std::vector<uint8_t> inflated;
    for (pos = RECORD_FILE_HEADER; pos < whole;) {
        if (out.ended) return fail("corrupted: bytes after the end frame, at byte " + at(pos));
        auto kind = static_cast<RecordFrame>(data[pos]);
        const size_t len = static_cast<size_t>(get_le(&data[pos + 1], 4));
        Cursor payload{&data[pos + 5], len};
        if (compressed_kind && kind == RecordFrame::compressed) {
            kind = static_cast<RecordFrame>(payload.le(1));
            const size_t declared = static_cast<size_t>(payload.varint());  // checked above
            if (kind == RecordFrame::compressed)
                return fail("corrupted: the frame at byte " + at(pos) + ": a compressed frame inside a compressed one");
            std::string why;
            if (!z.started() && !z.start(why))
                return fail("the frame at byte " + at(pos) + " is compressed, and zlib cannot be loaded to inflate it: " +
                            why);
            if (!z.chunk(std::span<const uint8_t>(payload.p, payload.left), declared, inflated, why))
                return fail("corrupted: the frame at byte " + at(pos) + ": " + why);
            payload = Cursor{inflated.data(), inflated.size()};
        }
        if (pos == RECORD_FILE_HEADER && kind != RecordFrame::header)
            return fail("corrupted: the first frame is not the header");
        if (pos != RECORD_FILE_HEADER && kind == RecordFrame::header)
            return fail("corrupted: a second header at byte " + at(pos));
        std::string why = parse_frame(kind, payload, out, fn_of_slot, last_slot, t_us, end_count);
        if (!why.empty()) return fail("corrupted: the frame at byte " + at(pos) + ": " + why);
        pos += len + RECORD_FRAME_OVERHEAD;
        out.complete_bytes = pos;
    }
    if (out.program.empty()) return fail("truncated: the record ends before its header");
    if (!out.ended) {
        if (cut.empty()) cut = "no end frame";
        if (!accept_cut)
            return fail("truncated after access " + std::to_string(out.accesses.size()) + " (" + cut +
                        "): the run was cut short; kvx9306sim replay --cut serves it up to its last whole frame");
    }
    return true;
}

bool record_write(const Record& r, const std::string& path, std::string& error) {
    ZlibDeflater z;
    std::string plain;  // without zlib the frames are plain: the record is the same
    (void)z.start(plain);
    std::vector<uint8_t> out(RECORD_MAGIC, RECORD_MAGIC + sizeof RECORD_MAGIC);
    record_put_le(out, RECORD_VERSION, 2);
    record_put_le(out, 0, 2);
    std::vector<uint8_t> p;
    auto field = [&](RecordKey k, const std::string& t) {
        p.push_back(static_cast<uint8_t>(k));
        record_put_varint(p, t.size());
        p.insert(p.end(), t.begin(), t.end());
    };
    field(RecordKey::program, r.program);
    field(RecordKey::version, r.version);
    field(RecordKey::backend, r.backend);
    for (const std::string& a : r.arguments) field(RecordKey::argument, a);
    record_put_frame(out, RecordFrame::header, p, &z);
    for (const RecordedFunction& f : r.functions) {
        p.clear();
        record_put_le(p, f.slot, 2);
        record_put_le(p, f.id, 4);
        p.push_back(static_cast<uint8_t>((f.has_header ? RECORD_FN_HEADER : 0) | (f.driver.empty() ? 0 : RECORD_FN_DRIVER)));
        if (f.has_header) p.insert(p.end(), f.header.begin(), f.header.end());
        if (!f.driver.empty()) {
            p.push_back(static_cast<uint8_t>(f.driver.size()));
            p.insert(p.end(), f.driver.begin(), f.driver.end());
        }
        record_put_frame(out, RecordFrame::function, p, &z);
    }
    p.clear();
    int last_slot = -1;
    uint64_t last_us = 0;
    for (const RecordedAccess& a : r.accesses) {
        record_put_access(p, a.slot, a.offset, a.size, a.write, a.value, a.t_us >= last_us ? a.t_us - last_us : 0,
                          a.slot != last_slot, a.count);
        last_slot = a.slot;
        last_us = a.t_us;
        if (p.size() >= RECORD_FRAME_FLUSH) {
            record_put_frame(out, RecordFrame::accesses, p, &z);
            p.clear();
        }
    }
    if (!p.empty()) record_put_frame(out, RecordFrame::accesses, p, &z);
    p.clear();
    record_put_le(p, r.accesses.size(), 8);
    record_put_le(p, last_us, 8);
    record_put_frame(out, RecordFrame::end, p, &z);
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    if (!o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size())) || !o.flush()) {
        error = path + ": cannot be written";
        return false;
    }
    return true;
}

std::string recorded_access_text(const RecordedAccess& a) {
    char b[96];
    std::snprintf(b, sizeof b, "%s %s 0x%02x/%u = 0x%0*x", slot_name(a.slot).c_str(), a.write ? "write" : "read",
                  a.offset, a.size, a.size * 2, a.value);
    std::string s = b;
    if (a.count > 1) s += " (" + std::to_string(a.count) + " polls)";
    return s;
}

Replayer::Replayer(Record record, std::string who) : record_(std::move(record)), who_(std::move(who)) {
    fn_of_slot_.assign(PCI_SLOTS, -1);
    for (size_t i = 0; i < record_.functions.size(); ++i)
        fn_of_slot_[record_.functions[i].slot] = static_cast<int32_t>(i);
    queue_.resize(record_.functions.size());
    pos_.assign(record_.functions.size(), 0);
    held_.assign(record_.functions.size(), -1);
    for (size_t i = 0; i < record_.accesses.size(); ++i)
        queue_[static_cast<size_t>(fn_of_slot_[record_.accesses[i].slot])].push_back(static_cast<uint32_t>(i));
}

const RecordedFunction* Replayer::function(uint16_t slot) const {
    const int32_t i = fn_of_slot_[slot];
    return i < 0 ? nullptr : &record_.functions[static_cast<size_t>(i)];
}

void Replayer::differ(const RecordedAccess* recorded, uint64_t number, const RecordedAccess& made) {
    diverged_ = true;
    std::string was = recorded ? "recorded " + recorded_access_text(*recorded)
                               : "the record holds nothing more for " + slot_name(made.slot);
    std::string now = recorded_access_text(made);
    if (!made.write) now = now.substr(0, now.find(" = "));  // a read made has no value yet
    std::fprintf(stderr, "%s: access %llu differs: %s; made %s\n", who_.c_str(),
                 static_cast<unsigned long long>(number), was.c_str(), now.c_str());
}

bool Replayer::match(const RecordedAccess& made, uint32_t& value) {
    const size_t f = static_cast<size_t>(fn_of_slot_[made.slot]);
    const std::vector<uint32_t>& q = queue_[f];
    const RecordedAccess* cur = pos_[f] < q.size() ? &record_.accesses[q[pos_[f]]] : nullptr;
    auto same = [&](const RecordedAccess& r) {
        return r.write == made.write && r.offset == made.offset && r.size == made.size &&
               (!made.write || r.value == made.value);
    };
    if (cur != nullptr && same(*cur)) {
        value = cur->value;
        // A poll of the control byte holds its value for further polls, one
        // polled once as one polled many times: how often a program polls
        // follows its clock, which a replay does not share.
        const bool poll = !cur->write && cur->offset == RECORD_POLL_OFFSET && cur->size == 1;
        held_[f] = poll ? static_cast<int64_t>(q[pos_[f]]) : -1;
        if (cur->t_us > matched_us_.load(std::memory_order_relaxed)) matched_us_.store(cur->t_us, std::memory_order_relaxed);
        ++pos_[f];
        return true;
    }
    // One more poll of the run last matched, while its value holds.
    if (held_[f] >= 0 && !made.write) {
        const RecordedAccess& run = record_.accesses[static_cast<size_t>(held_[f])];
        if (run.offset == made.offset && run.size == made.size) {
            value = run.value;
            return true;
        }
    }
    differ(cur, cur != nullptr ? q[pos_[f]] + 1ull : record_.accesses.size() + 1ull, made);
    return false;
}

uint32_t Replayer::read(uint16_t slot, uint8_t offset, uint8_t size) {
    const uint32_t all_ones = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    std::lock_guard<std::mutex> lock(mu_);
    const int32_t f = fn_of_slot_[slot];
    if (diverged_ || f < 0) return all_ones;
    if (offset < 4) return (record_.functions[static_cast<size_t>(f)].id >> (8 * offset)) & all_ones;
    uint32_t value = 0;
    return match(RecordedAccess{slot, offset, size, false, 0, 0, 1}, value) ? value : all_ones;
}

void Replayer::write(uint16_t slot, uint8_t offset, uint8_t size, uint32_t value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (diverged_ || fn_of_slot_[slot] < 0) return;
    uint32_t ignored = 0;
    (void)match(RecordedAccess{slot, offset, size, true, value, 0, 1}, ignored);
}

void Replayer::finish() {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_ || diverged_) return;
    finished_ = true;
    uint32_t first = UINT32_MAX;
    for (size_t f = 0; f < queue_.size(); ++f)
        if (pos_[f] < queue_[f].size() && queue_[f][pos_[f]] < first) first = queue_[f][pos_[f]];
    if (first == UINT32_MAX) return;
    std::fprintf(stderr, "%s: the run ended before access %u of the %zu recorded: %s\n", who_.c_str(), first + 1,
                 record_.accesses.size(), recorded_access_text(record_.accesses[first]).c_str());
}

// The in-process replay: the recorded machine, on a virtual clock.
namespace {

constexpr uint32_t kEnable = 0x80000000u;

struct ReplayBackend {
    std::unique_ptr<Replayer> replayer;
    std::string name;
    std::atomic<uint64_t> now_ns{0};
    PlatformOps ops{};
};
ReplayBackend g_replay;
thread_local uint32_t t_latch = 0;

bool addressed(uint16_t port, uint16_t& slot, uint8_t& offset) {
    if ((t_latch & kEnable) == 0 || !is_config_data_port(port)) return false;
    slot = static_cast<uint16_t>((t_latch >> 8) & 0xFFFF);
    offset = static_cast<uint8_t>((t_latch & 0xFC) + (port - PORT_CONFIG_DATA));
    return true;
}
uint32_t replay_in(uint16_t port, uint8_t size) {
    uint16_t slot = 0;
    uint8_t offset = 0;
    const uint32_t all_ones = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (!addressed(port, slot, offset)) return port == PORT_CONFIG_ADDRESS && size == 4 ? t_latch : all_ones;
    const uint32_t v = g_replay.replayer->read(slot, offset, size);
    // Time runs at least as fast as it did on the recorded machine.
    const uint64_t at = g_replay.replayer->matched_us() * 1000;
    uint64_t now = g_replay.now_ns.load();
    while (now < at && !g_replay.now_ns.compare_exchange_weak(now, at)) {
    }
    return v;
}
void replay_out(uint16_t port, uint32_t value, uint8_t size) {
    uint16_t slot = 0;
    uint8_t offset = 0;
    if (addressed(port, slot, offset)) g_replay.replayer->write(slot, offset, size, value);
}
void replay_out32(uint16_t port, uint32_t value) {
    if (port == PORT_CONFIG_ADDRESS) t_latch = value;
    else replay_out(port, value, 4);
}
void replay_out8(uint16_t port, uint8_t value) { replay_out(port, value, 1); }
uint8_t replay_in8(uint16_t port) { return static_cast<uint8_t>(replay_in(port, 1)); }
uint16_t replay_in16(uint16_t port) { return static_cast<uint16_t>(replay_in(port, 2)); }
uint32_t replay_in32(uint16_t port) { return replay_in(port, 4); }
uint32_t replay_clock_ms() { return static_cast<uint32_t>(g_replay.now_ns.load() / 1000000u); }
void replay_delay_ms(uint32_t ms) { g_replay.now_ns += uint64_t{ms} * 1000000u; }
void replay_delay_us(uint32_t us) { g_replay.now_ns += uint64_t{us} * 1000u; }
void replay_spin(uint32_t turns) { g_replay.now_ns += turns; }  // a nanosecond a turn
void replay_finish() { g_replay.replayer->finish(); }
uint32_t replay_next_present(uint32_t slot) {
    for (uint32_t s = slot; s < PCI_SLOTS; ++s)
        if (g_replay.replayer->function(static_cast<uint16_t>(s)) != nullptr) return s;
    return PCI_SLOTS;
}

}  // namespace

const PlatformOps* backend_replay_start(const char* program, const char* path) {
    Record record;
    std::string error;
    if (!record_read(path, record, error)) {
        platform_start_refused(program, "replay: %s", error.c_str());
        return nullptr;
    }
    g_replay.name = record.backend;
    g_replay.replayer = std::make_unique<Replayer>(std::move(record), std::string(program) + ": replay");
    g_replay.now_ns = 0;
    t_latch = 0;
    PlatformOps& o = g_replay.ops;
    o = PlatformOps{};
    o.name = g_replay.name.c_str();
    o.out32 = replay_out32;
    o.out8 = replay_out8;
    o.in8 = replay_in8;
    o.in16 = replay_in16;
    o.in32 = replay_in32;
    o.clock_ms = replay_clock_ms;
    o.delay_ms = replay_delay_ms;
    o.spin = replay_spin;
    o.finish = replay_finish;
    o.delay_us = replay_delay_us;
    // One address port where the recorded machine had one; the kernel's
    // drivers stay out of it (nothing here is the kernel's).
    o.single_address_port = g_replay.name == "intel-conf1";
    o.next_present = replay_next_present;
    return &o;
}
