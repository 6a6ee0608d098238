// SPDX-License-Identifier: GPL-2.0-or-later
// The replay's matching: polls of the control byte as a run, everything
// else exactly; the first difference named once, the machine silent after.
#include <gtest/gtest.h>

#include "platform/record_format.h"
#include "platform/replay.h"
#include "platform/zlib_runtime.h"
#include "tests/support/run.h"

namespace {

constexpr uint16_t kSlot = 0x0300;  // 03:00.0

Record small_record() {
    Record r;
    r.program = "kvx9306";
    r.version = "1.0.0";
    r.backend = "linux-sysfs";
    r.arguments = {"list"};
    RecordedFunction f;
    f.slot = kSlot;
    f.id = 0x60701E4C;
    r.functions.push_back(f);
    auto acc = [&](uint8_t off, uint8_t size, bool write, uint32_t value, uint32_t count = 1) {
        r.accesses.push_back({kSlot, off, size, write, value, r.accesses.size() * 10, count});
    };
    acc(0xF8, 4, true, 0x11223344);      // 1: a request half
    acc(RECORD_POLL_OFFSET, 1, true, 0x02);  // 2: handed over
    acc(RECORD_POLL_OFFSET, 1, false, 0x02, 5);  // 3: busy, five polls
    acc(RECORD_POLL_OFFSET, 1, false, 0x00, 2);  // 4: done, read twice
    acc(0xF0, 4, false, 0xCAFEF00D);     // 5: the reply
    r.ended = true;
    return r;
}

// The program's side of the record, reading the done byte `done_polls`
// times: the busy run answers one poll (the next poll finds the value that
// followed it: fewer polls), the done run as many as are made (more polls).
void play(Replayer& p, int done_polls) {
    p.write(kSlot, 0xF8, 4, 0x11223344);
    p.write(kSlot, RECORD_POLL_OFFSET, 1, 0x02);
    EXPECT_EQ(p.read(kSlot, RECORD_POLL_OFFSET, 1), 0x02u);
    for (int i = 0; i < done_polls; ++i) EXPECT_EQ(p.read(kSlot, RECORD_POLL_OFFSET, 1), 0x00u) << i;
    EXPECT_EQ(p.read(kSlot, 0xF0, 4), 0xCAFEF00Du);
}

TEST(Replay, PollsMatchAsARunWhateverTheirNumber) {
    for (int polls : {1, 2, 40}) {
        Replayer p(small_record(), "t: replay");
        testing::internal::CaptureStderr();
        play(p, polls);
        p.finish();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << polls;
        EXPECT_FALSE(p.diverged());
    }
}

TEST(Replay, TheIdIsTheFunctionTablesAndAnAbsentFunctionReadsAllOnes) {
    Replayer p(small_record(), "t: replay");
    EXPECT_EQ(p.read(kSlot, 0, 4), 0x60701E4Cu);
    EXPECT_EQ(p.read(kSlot, 2, 2), 0x6070u);
    EXPECT_EQ(p.read(0x0400, 0, 4), 0xFFFFFFFFu);
    EXPECT_FALSE(p.diverged());
}

TEST(Replay, TheFirstDifferenceIsNamedAndTheMachineFallsSilent) {
    struct Row {
        const char* name;
        void (*made)(Replayer&);
        std::string line;
    };
    const Row rows[] = {
        {"another value written", [](Replayer& p) { p.write(kSlot, 0xF8, 4, 0x11223345); },
         "t: replay: access 1 differs: recorded 03:00.0 write 0xf8/4 = 0x11223344; made 03:00.0 write 0xf8/4 = "
         "0x11223345\n"},
        {"a read where a write was", [](Replayer& p) { (void)p.read(kSlot, 0xF8, 4); },
         "t: replay: access 1 differs: recorded 03:00.0 write 0xf8/4 = 0x11223344; made 03:00.0 read 0xf8/4\n"},
        {"a read made twice that was recorded once",
         [](Replayer& p) {
             play(p, 1);
             (void)p.read(kSlot, 0xF0, 4);
         },
         "t: replay: access 6 differs: the record holds nothing more for 03:00.0; made 03:00.0 read 0xf0/4\n"},
    };
    for (const Row& row : rows) {
        Replayer p(small_record(), "t: replay");
        testing::internal::CaptureStderr();
        row.made(p);
        EXPECT_EQ(p.read(kSlot, 0xF0, 4), 0xFFFFFFFFu) << row.name;
        EXPECT_EQ(p.read(kSlot, 0, 2), 0xFFFFu) << row.name;
        p.finish();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line) << row.name;
        EXPECT_TRUE(p.diverged());
    }
}

TEST(Replay, ARunThatStopsEarlyIsSaidAtItsEnd) {
    Replayer p(small_record(), "t: replay");
    testing::internal::CaptureStderr();
    p.write(kSlot, 0xF8, 4, 0x11223344);
    p.finish();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "t: replay: the run ended before access 2 of the 5 recorded: 03:00.0 write 0xe0/1 = 0x02\n");
}

TEST(Replay, AWrittenRecordReadsBackTheSame) {
    testsupport::TempDir d;
    const Record r = small_record();
    std::string error;
    ASSERT_TRUE(record_write(r, d.file("r.rec"), error)) << error;
    EXPECT_TRUE(is_record_file(d.file("r.rec")));
    Record back;
    ASSERT_TRUE(record_read(d.file("r.rec"), back, error)) << error;
    EXPECT_EQ(back.program, r.program);
    EXPECT_EQ(back.arguments, r.arguments);
    ASSERT_EQ(back.accesses.size(), r.accesses.size());
    for (size_t i = 0; i < r.accesses.size(); ++i) {
        EXPECT_EQ(recorded_access_text(back.accesses[i]), recorded_access_text(r.accesses[i])) << i;
        EXPECT_EQ(back.accesses[i].t_us, r.accesses[i].t_us) << i;
    }
    EXPECT_TRUE(back.ended);
}

}  // namespace

namespace {

struct Frame {
    size_t pos;
    uint8_t kind;
    std::vector<uint8_t> payload;
};

// The frames of a record's bytes (their check sums taken as good).
std::vector<Frame> frames_of(const std::string& bytes) {
    std::vector<Frame> out;
    size_t pos = RECORD_FILE_HEADER;
    while (pos + 5 <= bytes.size()) {
        uint32_t len = 0;
        for (unsigned i = 0; i < 4; ++i) len |= uint32_t{static_cast<uint8_t>(bytes[pos + 1 + i])} << (8 * i);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + pos + 5;
        out.push_back({pos, static_cast<uint8_t>(bytes[pos]), std::vector<uint8_t>(p, p + len)});
        pos += len + RECORD_FRAME_OVERHEAD;
    }
    return out;
}

// The record's bytes again, each frame with a check sum of its own content.
std::string bytes_of(const std::string& file_header, const std::vector<Frame>& frames) {
    std::vector<uint8_t> out(file_header.begin(), file_header.end());
    for (const Frame& f : frames) record_put_frame(out, static_cast<RecordFrame>(f.kind), f.payload);
    return std::string(out.begin(), out.end());
}

// A compressed frame's payload: kind, inflated length (varint), deflate data.
std::vector<uint8_t> compressed(uint8_t kind, uint64_t inflated, std::vector<uint8_t> data) {
    std::vector<uint8_t> p{kind};
    record_put_varint(p, inflated);
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// The parts of a compressed frame's payload.
struct Parts {
    uint8_t kind;
    uint64_t inflated;
    std::vector<uint8_t> data;
};
Parts parts_of(const Frame& f) {
    Parts out{f.payload.at(0), 0, {}};
    size_t i = 1;
    for (unsigned shift = 0;; shift += 7) {
        out.inflated |= uint64_t{f.payload.at(i) & 0x7Fu} << shift;
        if ((f.payload.at(i++) & 0x80) == 0) break;
    }
    out.data.assign(f.payload.begin() + static_cast<long>(i), f.payload.end());
    return out;
}

TEST(CompressedRecord, EveryFrameIsCompressedAndReadsBack) {
    std::string why;
    ASSERT_TRUE(zlib_runtime_available(why)) << why;
    testsupport::TempDir d;
    std::string error;
    ASSERT_TRUE(record_write(small_record(), d.file("r.rec"), error)) << error;
    const std::string bytes = d.read("r.rec");
    EXPECT_EQ(bytes.substr(8, 4), std::string("\x02\x00\x00\x00", 4));
    const std::vector<Frame> frames = frames_of(bytes);
    std::string kinds;
    for (const Frame& f : frames) {
        EXPECT_EQ(f.kind, 'Z');
        kinds += static_cast<char>(parts_of(f).kind);
    }
    EXPECT_EQ(kinds, "HFAE");
}

// Compressed frames whose content is bad (their check sums good) are
// refused with the reason, the frame named.
TEST(CompressedRecord, BadCompressedFramesAreRefusedWithTheirReason) {
    testsupport::TempDir d;
    std::string error;
    ASSERT_TRUE(record_write(small_record(), d.file("good.rec"), error)) << error;
    const std::string good = d.read("good.rec");
    const std::string head = good.substr(0, RECORD_FILE_HEADER);
    const std::vector<Frame> frames = frames_of(good);
    ASSERT_EQ(frames.size(), 4u);
    const Frame& acc = frames[2];  // the accesses
    const Parts a = parts_of(acc);
    const std::string at = "corrupted: the frame at byte " + std::to_string(acc.pos);
    auto with_acc = [&](std::vector<uint8_t> payload) {
        std::vector<Frame> f = frames;
        f[2].payload = std::move(payload);
        return bytes_of(head, f);
    };
    std::vector<uint8_t> cut_data(a.data.begin(), a.data.end() - 2);
    // A version 1 record knows no compressed frame: a plain header, then the rest compressed.
    zlib_runtime_disable_for_tests("test");
    ASSERT_TRUE(record_write(small_record(), d.file("plain.rec"), error)) << error;
    zlib_runtime_disable_for_tests(nullptr);
    std::vector<Frame> v1_frames = frames;
    v1_frames[0] = frames_of(d.read("plain.rec"))[0];
    const std::string v1 = bytes_of(std::string(head).replace(8, 1, 1, '\x01'), v1_frames);
    const std::string v1_at = std::to_string(RECORD_FILE_HEADER + v1_frames[0].payload.size() + RECORD_FRAME_OVERHEAD);
    std::vector<Frame> beyond = {frames[0]};
    for (int i = 0; i < 65; ++i) beyond.push_back({0, 'Z', compressed('A', RECORD_FRAME_MAX, {0x03, 0x00})});

    struct Row {
        const char* name;
        std::string bytes;
        std::string reason;  // the start of what follows "FILE: "
    };
    const std::vector<Row> rows = {
        {"bad deflate data", with_acc(compressed('A', a.inflated, {0xFF, 0xFF, 0xFF})),
         at + ": bad compressed data (invalid block type)"},
        {"declares more than it inflates to", with_acc(compressed('A', a.inflated + 1, a.data)),
         at + ": inflates to " + std::to_string(a.inflated) + " bytes, not the " + std::to_string(a.inflated + 1) +
             " it declares"},
        {"declares less than it inflates to", with_acc(compressed('A', a.inflated - 1, a.data)),
         at + ": inflates to more than the " + std::to_string(a.inflated - 1) + " bytes it declares"},
        {"declares more than a frame may hold", with_acc(compressed('A', RECORD_FRAME_MAX + 1ull, a.data)),
         at + " declares 1048577 bytes inflated, more than a frame may"},
        {"its deflate data cut short", with_acc(compressed('A', a.inflated, cut_data)), at + ": inflates to "},
        {"no deflate data", with_acc(compressed('A', a.inflated, {})),
         at + ": inflates to 0 bytes, not the " + std::to_string(a.inflated) + " it declares"},
        {"its header cut short", with_acc({'A'}), at + ": a compressed frame shorter than its header"},
        {"a compressed frame inside one", with_acc(compressed('Z', a.inflated, a.data)),
         at + ": a compressed frame inside a compressed one"},
        {"of an unknown kind", with_acc(compressed('Q', a.inflated, a.data)), at + ": a frame of unknown kind 81"},
        {"in a version 1 record", v1, "corrupted: the frame at byte " + v1_at + ": a frame of unknown kind 90"},
        {"inflating beyond a record's bound", bytes_of(head, beyond),
         "its frames inflate to more than a record may hold (64 MB)"},
    };
    for (const Row& row : rows) {
        d.write("r.rec", row.bytes);
        Record r;
        EXPECT_FALSE(record_read(d.file("r.rec"), r, error, true)) << row.name;
        EXPECT_EQ(error.rfind(d.file("r.rec") + ": " + row.reason, 0), 0u) << row.name << ": " << error;
    }
}

// Where zlib cannot be loaded, a record is written with plain frames and
// reads back the same; a compressed one is refused, saying why.
TEST(CompressedRecord, WithoutZlibPlainFramesAndACompressedRecordRefused) {
    testsupport::TempDir d;
    std::string error;
    ASSERT_TRUE(record_write(small_record(), d.file("z.rec"), error)) << error;
    zlib_runtime_disable_for_tests("libz.so.1: cannot open shared object file: No such file or directory");
    ASSERT_TRUE(record_write(small_record(), d.file("plain.rec"), error)) << error;
    Record plain, z;
    const bool read_plain = record_read(d.file("plain.rec"), plain, error);
    const bool read_z = record_read(d.file("z.rec"), z, error);
    zlib_runtime_disable_for_tests(nullptr);
    ASSERT_TRUE(read_plain);
    EXPECT_FALSE(read_z);
    EXPECT_EQ(error, d.file("z.rec") +
                         ": the frame at byte 12 is compressed, and zlib cannot be loaded to inflate it: libz.so.1: "
                         "cannot open shared object file: No such file or directory");
    std::string kinds;
    for (const Frame& f : frames_of(d.read("plain.rec"))) kinds += static_cast<char>(f.kind);
    EXPECT_EQ(kinds, "HFAE");
    EXPECT_EQ(d.read("plain.rec").substr(8, 2), std::string("\x02\x00", 2));
    ASSERT_EQ(plain.accesses.size(), small_record().accesses.size());
    for (size_t i = 0; i < plain.accesses.size(); ++i)
        EXPECT_EQ(recorded_access_text(plain.accesses[i]), recorded_access_text(small_record().accesses[i]));
}

}  // namespace
