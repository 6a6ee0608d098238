// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/interctl/mailbox.h"
#include "test_mailbox_fake.h"

using fake::Access;
using fake::g_dev;

namespace {

using Seq = std::vector<Access>;

void write_wait_ok(Seq& s) {
    s.push_back({'s', 0, MBOX_POLL_SPIN});
    s.push_back({'r', 0xE0, 0x01});
    s.push_back({'r', 0xE0, 0x01});
}
void read_wait_ok(Seq& s) {
    s.push_back({'r', 0xE0, 0x01});
    s.push_back({'r', 0xE0, 0x01});
}
void half(Seq& s, uint32_t a, uint32_t b) {
    s.push_back({'W', 0xF8, a});
    s.push_back({'W', 0xFC, b});
    s.push_back({'w', 0xE0, 0x02});
}
void request(Seq& s, uint32_t head, uint32_t addr, uint32_t d0, uint32_t d1) {
    write_wait_ok(s);
    half(s, head, addr);
    write_wait_ok(s);
    half(s, d0, d1);
}
// Both replies up to and including the release of the first one.
void first_reply(Seq& s) {
    read_wait_ok(s);
    s.push_back({'R', 0xF0, 0xEEEEEEEE});
    s.push_back({'R', 0xF4, 0xEEEEEEEE});
    s.push_back({'w', 0xE0, 0x01});
    read_wait_ok(s);
}

constexpr fake::Reply kJunk = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
constexpr fake::Reply kData = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

struct SeqCase {
    const char* name;
    std::function<kvx_status(uint8_t* out)> run;
    kvx_status status;
    Seq expected;
    std::vector<uint8_t> out;  // expected first bytes of the output buffer
};

std::vector<SeqCase> seq_cases() {
    std::vector<SeqCase> cases;
    {
        SeqCase c{"read of 9 bytes refused before any access",
                  [](uint8_t* out) { return interctl_read_memory(fake::kHost, 4, 9, 0x100, 0, 0, out); },
                  KVXT_INVALID_PARAMETER,
                  {},
                  {0, 0, 0, 0}};
        cases.push_back(c);
    }
    {
        SeqCase c{"read of 3 bytes takes 0xF0 to 0xF2",
                  [](uint8_t* out) { return interctl_read_memory(fake::kHost, 4, 3, 0xF3D0, 0, 0, out); },
                  KVXT_SUCCESS,
                  {},
                  {0x11, 0x22, 0x33, 0x00}};
        request(c.expected, 0x40 | 4 << 8 | 3 << 16, 0xF3D0, 0, 0);
        first_reply(c.expected);
        c.expected.push_back({'r', 0xF0, 0x11});
        c.expected.push_back({'r', 0xF1, 0x22});
        c.expected.push_back({'r', 0xF2, 0x33});
        c.expected.push_back({'w', 0xE0, 0x01});
        cases.push_back(c);
    }
    {
        SeqCase c{"read of 8 bytes takes two dwords",
                  [](uint8_t* out) { return interctl_read_memory(fake::kHost, 0x10, 8, 0x12345678, 0, 0, out); },
                  KVXT_SUCCESS,
                  {},
                  {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00}};
        request(c.expected, 0x40 | 0x10 << 8 | 8 << 16, 0x12345678, 0, 0);
        first_reply(c.expected);
        c.expected.push_back({'R', 0xF0, 0x44332211});
        c.expected.push_back({'R', 0xF4, 0x88776655});
        c.expected.push_back({'w', 0xE0, 0x01});
        cases.push_back(c);
    }
    {
        SeqCase c{"read of 0 bytes still handles both replies",
                  [](uint8_t* out) { return interctl_read_memory(fake::kHost, 8, 0, 0x80, 0x9F, 0, out); },
                  KVXT_SUCCESS,
                  {},
                  {0, 0}};
        request(c.expected, 0x40 | 8 << 8, 0x80, 0x9F, 0);
        first_reply(c.expected);
        c.expected.push_back({'w', 0xE0, 0x01});
        cases.push_back(c);
    }
    {
        SeqCase c{"write of 5 bytes packs data 1 with byte 4 only",
                  [](uint8_t*) {
                      const uint8_t data[8] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xFF, 0xFF, 0xFF};
                      return interctl_write_memory(fake::kHost, 4, 5, 0xF340, data);
                  },
                  KVXT_SUCCESS, {}, {}};
        request(c.expected, 0x23 | 4 << 8 | 5 << 16, 0xF340, 0xD4C3B2A1, 0x000000E5);
        cases.push_back(c);
    }
    {
        SeqCase c{"write of 9 bytes refused before any access",
                  [](uint8_t*) {
                      const uint8_t data[9] = {};
                      return interctl_write_memory(fake::kHost, 4, 9, 0, data);
                  },
                  KVXT_INVALID_PARAMETER, {}, {}};
        cases.push_back(c);
    }
    {
        SeqCase c{"send command puts the fields in place",
                  [](uint8_t*) {
                      return interctl_send_command(fake::kHost, CMD_ERASE_SPI_SECTOR, 0x10, 0x1234, 0xABCD, 1, 2);
                  },
                  KVXT_SUCCESS,
                  {},
                  {}};
        request(c.expected, 0x30 | 0x10 << 8 | 0x1234u << 16, 0xABCD, 1, 2);
        cases.push_back(c);
    }
    return cases;
}

class MailboxSeq : public ::testing::TestWithParam<size_t> {};

TEST_P(MailboxSeq, ExactRegisterSequence) {
    const SeqCase c = seq_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    fake::install();
    g_dev.replies = {kJunk, kData};
    std::array<uint8_t, 16> out{};
    EXPECT_EQ(c.run(out.data()), c.status);
    EXPECT_EQ(g_dev.log, c.expected);
    EXPECT_FALSE(g_dev.foreign_access);
    for (size_t i = 0; i < c.out.size(); ++i) EXPECT_EQ(out[i], c.out[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, MailboxSeq, ::testing::Range<size_t>(0, seq_cases().size()));

TEST(Mailbox, OnlyTheSecondReplyIsUsed) {
    fake::install();
    g_dev.replies = {kData, fake::Reply{9, 8, 7, 6, 5, 4, 3, 2}};
    std::array<uint8_t, 8> out{};
    ASSERT_EQ(interctl_read_memory(fake::kHost, 4, 8, 0, 0, 0, out.data()), KVXT_SUCCESS);
    EXPECT_EQ(out, (fake::Reply{9, 8, 7, 6, 5, 4, 3, 2}));
}

// Requests go to the host they are given; the table hands out none where
// it has no row, and that costs no access.
TEST(Mailbox, NoRowNoHost) {
    fake::install();
    g_host_table.current = nullptr;
    EXPECT_FALSE(host_current().has_value());
    EXPECT_FALSE(host_at(1).has_value());
    EXPECT_FALSE(host_at(-1).has_value());
    ASSERT_TRUE(host_at(0).has_value());
    EXPECT_EQ(*host_at(0), fake::kHost);
    EXPECT_TRUE(g_dev.log.empty());
}

std::string captured(const std::function<void()>& body) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(Mailbox, DeadControlByteInWriteWait) {
    fake::install();
    g_dev.ctrl_idle = 0xFF;
    std::array<uint8_t, 8> out{};
    kvx_status st = 0;
    std::string text = captured([&] { st = interctl_read_memory(fake::kHost, 4, 1, 0xF3D0, 0, 0, out.data()); });
    EXPECT_EQ(st, KVXT_IO_ERROR);
    EXPECT_EQ(text, "wait_write_ready!!, ret = KVXT_IO_ERROR, value[ff]\n");
    EXPECT_EQ(g_dev.log, (Seq{{'s', 0, 2500}, {'r', 0xE0, 0xFF}}));
}

TEST(Mailbox, DeadControlByteInReadWaitIsSilent) {
    fake::install();
    g_dev.ctrl_idle = 0xFF;
    kvx_status st = 0;
    std::string text = captured([&] { st = wait_read_ready(fake::kHost); });
    EXPECT_EQ(st, KVXT_IO_ERROR);
    EXPECT_EQ(text, "");
    EXPECT_EQ(g_dev.ctrl_reads(), 1);
}

// The write wait gives up at the first busy reading once more than 20 whole
// seconds have passed; the clock moves only while spinning here.
struct TimeoutCase {
    uint32_t ms_per_step;
    int polls;
};

TEST(Mailbox, WriteWaitTimesOutAfterMoreThanTwentyWholeSeconds) {
    for (TimeoutCase c : {TimeoutCase{1000, 21}, TimeoutCase{999, 22}, TimeoutCase{5000, 5},
                          TimeoutCase{20000, 2}}) {
        SCOPED_TRACE(c.ms_per_step);
        fake::install();
        g_dev.ctrl_idle = 0x02;
        g_dev.ms_per_spin = c.ms_per_step;
        kvx_status st = 0;
        std::string text = captured([&] { st = interctl_send_command(fake::kHost, CMD_START, 0x10, 0, 0, 0, 0); });
        EXPECT_EQ(st, KVXT_TIMEOUT);
        EXPECT_EQ(text, "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n");
        EXPECT_EQ(g_dev.ctrl_reads(), c.polls);
        // Every busy poll is preceded by its spin; nothing is written.
        for (size_t i = 0; i < g_dev.log.size(); ++i)
            EXPECT_EQ(g_dev.log[i].op, i % 2 == 0 ? 's' : 'r') << i;
    }
}

TEST(Mailbox, ReadWaitTimesOutAfterMoreThanTwoWholeSeconds) {
    for (TimeoutCase c : {TimeoutCase{1000, 3}, TimeoutCase{999, 4}, TimeoutCase{1, 3000}}) {
        SCOPED_TRACE(c.ms_per_step);
        fake::install();
        g_dev.ctrl_idle = 0x00;
        g_dev.ms_per_ctrl_read = c.ms_per_step;
        kvx_status st = 0;
        std::string text = captured([&] { st = wait_read_ready(fake::kHost); });
        EXPECT_EQ(st, KVXT_TIMEOUT);
        EXPECT_EQ(text, "");
        EXPECT_EQ(g_dev.ctrl_reads(), c.polls);
        EXPECT_EQ(g_dev.log.size(), size_t(c.polls));  // no spin, no write
    }
}

TEST(Mailbox, ReadTimeOutOnTheSecondReply) {
    fake::install();
    g_dev.ms_per_ctrl_read = 1000;
    // Write waits pass, the first reply comes, the second never does.
    g_dev.ctrl_script = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    g_dev.ctrl_idle = 0x00;
    std::array<uint8_t, 8> out{};
    EXPECT_EQ(interctl_read_memory(fake::kHost, 4, 8, 0, 0, 0, out.data()), KVXT_TIMEOUT);
    EXPECT_EQ(g_dev.log.back(), (Access{'r', 0xE0, 0x00}));
    EXPECT_EQ(out, fake::Reply{});
}

TEST(Mailbox, WriteOverwriteIsPolledAgainWithoutSpin) {
    fake::install();
    g_tool_log.log_level = 1;
    g_dev.ctrl_script = {0x00, 0x02, 0x00, 0x00};
    kvx_status st = 1;
    std::string text = captured([&] { st = wait_write_ready(fake::kHost); });
    EXPECT_EQ(st, KVXT_SUCCESS);
    EXPECT_EQ(text, "wait_write_ready overwrite\n");
    EXPECT_EQ(g_dev.log, (Seq{{'s', 0, 2500}, {'r', 0xE0, 0}, {'r', 0xE0, 2}, {'r', 0xE0, 0}, {'r', 0xE0, 0}}));
}

TEST(Mailbox, ReadOverwriteIsPolledAgain) {
    fake::install();
    g_tool_log.log_level = 1;
    g_dev.ctrl_script = {0x01, 0x00, 0x01, 0x01};
    kvx_status st = 1;
    std::string text = captured([&] { st = wait_read_ready(fake::kHost); });
    EXPECT_EQ(st, KVXT_SUCCESS);
    EXPECT_EQ(text, "wait_read_ready overwrite\n");
    EXPECT_EQ(g_dev.ctrl_reads(), 4);
}

// A control byte whose confirming read always contradicts the first must
// still end with the time limit.
TEST(Mailbox, WriteOverwriteForEverTimesOut) {
    for (int verbose : {0, 1}) {
        fake::install();
        g_tool_log.log_level = verbose;
        g_dev.ms_per_ctrl_read = 500;
        for (int i = 0; i < 1000; ++i) {
            g_dev.ctrl_script.push_back(0x00);
            g_dev.ctrl_script.push_back(0x02);
        }
        kvx_status st = 0;
        std::string text = captured([&] { st = wait_write_ready(fake::kHost); });
        EXPECT_EQ(st, KVXT_TIMEOUT);
        std::string want;
        if (verbose)
            for (int i = 0; i < 21; ++i) want += "wait_write_ready overwrite\n";
        want += "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n";
        EXPECT_EQ(text, want);
        EXPECT_EQ(g_dev.ctrl_reads(), 42);
    }
}

TEST(Mailbox, ReadOverwriteForEverTimesOut) {
    fake::install();
    g_tool_log.log_level = 1;
    g_dev.ms_per_ctrl_read = 500;
    for (int i = 0; i < 1000; ++i) {
        g_dev.ctrl_script.push_back(0x01);
        g_dev.ctrl_script.push_back(0x00);
    }
    kvx_status st = 0;
    std::string text = captured([&] { st = wait_read_ready(fake::kHost); });
    EXPECT_EQ(st, KVXT_TIMEOUT);
    EXPECT_EQ(text, "wait_read_ready overwrite\nwait_read_ready overwrite\nwait_read_ready overwrite\n");
    EXPECT_EQ(g_dev.ctrl_reads(), 6);
}

TEST(Mailbox, ClockGoingBackwardsCountsAsNoTime) {
    fake::install();
    g_dev.now_ms = 0xFFFFFF00u;  // start late; later readings wrap to small values
    g_dev.ctrl_idle = 0x00;
    g_dev.ms_per_ctrl_read = 1000;
    // After the wrap every reading is earlier than the start, so only the
    // script end decides: give it a reply after 10 polls.
    for (int i = 0; i < 10; ++i) g_dev.ctrl_script.push_back(0x00);
    g_dev.ctrl_script.push_back(0x01);
    g_dev.ctrl_script.push_back(0x01);
    EXPECT_EQ(wait_read_ready(fake::kHost), KVXT_SUCCESS);
    EXPECT_EQ(g_dev.ctrl_reads(), 12);
}

}  // namespace
