// SPDX-License-Identifier: GPL-2.0-or-later
// The recording layer over a scripted back end (as intel-conf1 is: port
// accesses with a latched address): what a record holds and when it is
// written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "lib/pci/pci_config.h"
#include "platform/record.h"
#include "platform/record_format.h"
#include "platform/replay.h"
#include "platform/zlib_runtime.h"
#include "tests/support/run.h"

namespace {

// Two functions: 00:00.0 of another vendor, 03:00.0 one of ours.
struct Bus {
    uint32_t latch = 0;
    std::array<std::array<uint8_t, 256>, 2> space{};
    uint32_t header_reads = 0;
};
Bus g_bus;

std::array<uint8_t, 256>* addressed() {
    if ((g_bus.latch & 0x80000000u) == 0) return nullptr;
    const uint32_t slot = (g_bus.latch >> 8) & 0xFFFF;
    return slot == 0x0000 ? &g_bus.space[0] : slot == 0x0300 ? &g_bus.space[1] : nullptr;
}
uint32_t bus_in(uint16_t port, unsigned size) {
    auto* s = addressed();
    if (s == nullptr) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    const unsigned off = (g_bus.latch & 0xFC) + (port - PORT_CONFIG_DATA);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t{(*s)[off + i]} << (8 * i);
    return v;
}
void bus_out32(uint16_t port, uint32_t v) {
    if (port == PORT_CONFIG_ADDRESS) g_bus.latch = v;
    else if (auto* s = addressed())
        for (unsigned i = 0; i < 4; ++i) (*s)[(g_bus.latch & 0xFC) + i] = static_cast<uint8_t>(v >> (8 * i));
}
void bus_out8(uint16_t port, uint8_t v) {
    if (auto* s = addressed()) (*s)[(g_bus.latch & 0xFC) + (port - PORT_CONFIG_DATA)] = v;
}
uint8_t bus_in8(uint16_t p) { return static_cast<uint8_t>(bus_in(p, 1)); }
uint16_t bus_in16(uint16_t p) { return static_cast<uint16_t>(bus_in(p, 2)); }
uint32_t bus_in32(uint16_t p) { return p == PORT_CONFIG_ADDRESS ? g_bus.latch : bus_in(p, 4); }
uint32_t bus_clock() { return 0; }
void bus_delay(uint32_t) {}
void bus_spin(uint32_t) {}
void bus_finish() {}

const PlatformOps kBus = {.name = "intel-conf1", .out32 = bus_out32, .out8 = bus_out8, .in8 = bus_in8,
                          .in16 = bus_in16, .in32 = bus_in32, .clock_ms = bus_clock, .delay_ms = bus_delay,
                          .spin = bus_spin, .finish = bus_finish, .single_address_port = true};

void reset_bus() {
    g_bus = Bus{};
    const std::array<uint8_t, 4> other{0x86, 0x80, 0x37, 0x12}, ours{0x4c, 0x1e, 0x70, 0x60};
    std::copy(other.begin(), other.end(), g_bus.space[0].begin());
    std::copy(ours.begin(), ours.end(), g_bus.space[1].begin());
    g_bus.space[1][0x2C] = 0x4c, g_bus.space[1][0x2E] = 0x06;
    g_bus.space[1][0xE0] = 0x02;  // busy
}

off_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Record, HoldsTheIdsTheControllersHeaderAndItsAccessesInOrder) {
    reset_bus();
    testsupport::TempDir d;
    const PlatformOps* ops = record_start("t", d.file("r.rec").c_str(), &kBus);
    ASSERT_NE(ops, nullptr);
    platform_install(ops);
    // The scan: IDs of three slots (one absent), asked twice.
    for (int pass = 0; pass < 2; ++pass)
        for (PciAddr a : {PciAddr{0, 0, 0}, PciAddr{1, 0, 0}, PciAddr{3, 0, 0}})
            (void)pci_read_config_dword(a, 0);
    const PciAddr ctl{3, 0, 0};
    (void)pci_read_config_word(ctl, 0x2C);
    pci_write_config_dword(ctl, 0xF8, 0x00001d23);
    pci_write_config_byte(ctl, 0xE0, 0x02);  // a request handed over: written at once
    const off_t after_request = size_of(d.file("r.rec"));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(pci_read_config_byte(ctl, 0xE0), 0x02);
    g_bus.space[1][0xE0] = 0x00;
    (void)pci_read_config_byte(ctl, 0xE0);
    (void)pci_read_config_byte(ctl, 0xE0);
    EXPECT_EQ(size_of(d.file("r.rec")), after_request) << "polls wait for the next frame";
    // A run cut here reads up to the request, with --cut.
    std::filesystem::copy_file(d.file("r.rec"), d.file("cut.rec"));
    platform_finish();
    platform_install(nullptr);

    Record r;
    std::string error;
    ASSERT_TRUE(record_read(d.file("r.rec"), r, error)) << error;
    EXPECT_EQ(r.program, "t");
    EXPECT_EQ(r.backend, "intel-conf1");
    ASSERT_EQ(r.functions.size(), 2u);
    EXPECT_EQ(r.functions[0].slot, 0x0000);
    EXPECT_EQ(r.functions[0].id, 0x12378086u);
    EXPECT_FALSE(r.functions[0].has_header);  // not ours: its IDs only
    EXPECT_EQ(r.functions[1].slot, 0x0300);
    EXPECT_TRUE(r.functions[1].has_header);
    EXPECT_EQ(r.functions[1].header[0x2E], 0x06);
    std::vector<std::string> texts;
    for (const RecordedAccess& a : r.accesses) texts.push_back(recorded_access_text(a));
    EXPECT_EQ(texts, (std::vector<std::string>{"03:00.0 read 0x2c/2 = 0x004c", "03:00.0 write 0xf8/4 = 0x00001d23",
                                               "03:00.0 write 0xe0/1 = 0x02", "03:00.0 read 0xe0/1 = 0x02 (7 polls)",
                                               "03:00.0 read 0xe0/1 = 0x00 (2 polls)"}));
    EXPECT_TRUE(r.ended);

    EXPECT_FALSE(record_read(d.file("cut.rec"), r, error));
    EXPECT_EQ(error, d.file("cut.rec") +
                         ": truncated after access 3 (no end frame): the run was cut short; kvx9306sim replay --cut "
                         "serves it up to its last whole frame");
    ASSERT_TRUE(record_read(d.file("cut.rec"), r, error, true)) << error;
    EXPECT_EQ(r.accesses.size(), 3u);
}

TEST(Record, AnExistingFileIsNotOverwritten) {
    reset_bus();
    testsupport::TempDir d;
    d.write("r.rec", "theirs");
    testing::internal::CaptureStderr();
    EXPECT_EQ(record_start("t", d.file("r.rec").c_str(), &kBus), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "t: KVX_RECORD: cannot create " + d.file("r.rec") + ": File exists\n");
    EXPECT_EQ(d.read("r.rec"), "theirs");
}

// A run of a few requests, recorded to `path`; the size of the record after each request.
std::vector<off_t> record_requests(const std::string& path) {
    reset_bus();
    std::vector<off_t> sizes;
    const PlatformOps* ops = record_start("t", path.c_str(), &kBus);
    EXPECT_NE(ops, nullptr);
    if (ops == nullptr) return sizes;
    platform_install(ops);
    const PciAddr ctl{3, 0, 0};
    (void)pci_read_config_dword(ctl, 0);
    for (uint32_t i = 0; i < 6; ++i) {
        pci_write_config_dword(ctl, 0xF8, 0x1d23 + i);
        pci_write_config_byte(ctl, 0xE0, 0x02);
        sizes.push_back(size_of(path));
        for (int k = 0; k < 3; ++k) (void)pci_read_config_byte(ctl, 0xE0);
        (void)pci_read_config_dword(ctl, 0xF0);
    }
    platform_finish();
    platform_install(nullptr);
    return sizes;
}

std::vector<std::string> texts_of(const Record& r) {
    std::vector<std::string> out;
    for (const RecordedAccess& a : r.accesses) out.push_back(recorded_access_text(a));
    return out;
}

// Compressed, a record cut anywhere still reads up to its last whole frame:
// each request's frame inflates without the ones after it.
TEST(Record, CompressedAndCutAnywhereItReadsUpToItsLastWholeFrame) {
    testsupport::TempDir d;
    const std::vector<off_t> at_request = record_requests(d.file("r.rec"));
    ASSERT_EQ(at_request.size(), 6u);
    const std::string bytes = d.read("r.rec");
    EXPECT_EQ(bytes[RECORD_FILE_HEADER], 'Z');
    Record whole;
    std::string error;
    ASSERT_TRUE(record_read(d.file("r.rec"), whole, error)) << error;
    const std::vector<std::string> all = texts_of(whole);
    ASSERT_EQ(all.size(), 6u * 4);
    size_t last = 0;
    for (size_t n = RECORD_FILE_HEADER + 1; n < bytes.size(); ++n) {
        d.write("cut.rec", bytes.substr(0, n));
        Record r;
        if (!record_read(d.file("cut.rec"), r, error, true)) {
            EXPECT_NE(error.find("truncated: the record ends before its header"), std::string::npos) << n << error;
            EXPECT_EQ(last, 0u) << n;
            continue;
        }
        std::vector<std::string> got = texts_of(r);
        ASSERT_LE(got.size(), all.size()) << n;
        EXPECT_EQ(got, std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(got.size()))) << n;
        EXPECT_GE(got.size(), last) << n;
        last = got.size();
        EXPECT_FALSE(r.ended) << n;
        // Cut just after a request: everything up to it reads back.
        for (size_t i = 0; i < at_request.size(); ++i)
            if (n == static_cast<size_t>(at_request[i])) {
                EXPECT_EQ(got.size(), 4 * i + 2) << n;
                EXPECT_EQ(got.back(), "03:00.0 write 0xe0/1 = 0x02") << n;
            }
    }
}

// Without zlib the recording says so once, writes plain frames, and the
// record replays as the compressed one does.
TEST(Record, WithoutZlibTheFramesArePlainAndTheRecordReplaysTheSame) {
    testsupport::TempDir d;
    (void)record_requests(d.file("z.rec"));
    zlib_runtime_disable_for_tests("libz.so.1: cannot open shared object file: No such file or directory");
    testing::internal::CaptureStderr();
    (void)record_requests(d.file("plain.rec"));
    const std::string said = testing::internal::GetCapturedStderr();
    zlib_runtime_disable_for_tests(nullptr);
    EXPECT_EQ(said,
              "t: KVX_RECORD: libz.so.1: cannot open shared object file: No such file or directory; the record's "
              "frames are written uncompressed\n");
    const std::string plain_bytes = d.read("plain.rec");
    EXPECT_EQ(plain_bytes.substr(8, 2), std::string("\x02\x00", 2));
    std::string kinds;  // of the frames, in order
    for (size_t pos = RECORD_FILE_HEADER; pos + 5 <= plain_bytes.size();) {
        kinds += plain_bytes[pos];
        uint32_t len = 0;
        for (unsigned i = 0; i < 4; ++i) len |= uint32_t{static_cast<uint8_t>(plain_bytes[pos + 1 + i])} << (8 * i);
        pos += len + RECORD_FRAME_OVERHEAD;
    }
    EXPECT_EQ(kinds, "HFAAAAAAAE");  // a frame ends at each request
    EXPECT_LT(d.read("z.rec").size(), plain_bytes.size());
    Record plain, z;
    std::string error;
    ASSERT_TRUE(record_read(d.file("plain.rec"), plain, error)) << error;
    ASSERT_TRUE(record_read(d.file("z.rec"), z, error)) << error;
    EXPECT_EQ(texts_of(plain), texts_of(z));
    EXPECT_EQ(plain.functions.size(), z.functions.size());
    // Replayed as the run was made.
    for (Record* r : {&plain, &z}) {
        Replayer p(*r, "t: replay");
        testing::internal::CaptureStderr();
        for (uint32_t i = 0; i < 6; ++i) {
            p.write(0x0300, 0xF8, 4, 0x1d23 + i);
            p.write(0x0300, 0xE0, 1, 0x02);
            EXPECT_EQ(p.read(0x0300, 0xE0, 1), 0x02u);
            (void)p.read(0x0300, 0xF0, 4);
        }
        p.finish();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(p.diverged());
    }
}

}  // namespace
