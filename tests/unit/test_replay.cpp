// SPDX-License-Identifier: GPL-2.0-or-later
// The replay's matching: polls of the control byte as a run, everything
// else exactly; the first difference named once, the machine silent after.
#include <gtest/gtest.h>

#include "platform/record_format.h"
#include "platform/replay.h"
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
