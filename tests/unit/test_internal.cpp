// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lib/interctl/internal.h"
#include "lib/interctl/mailbox.h"
#include "test_mailbox_fake.h"

using fake::delay;
using fake::Event;
using fake::g_dev;
using fake::req;

namespace {

std::string captured(const std::function<void()>& body) {
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    body();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

struct ChunkCase {
    const char* name;
    std::function<kvx_status(std::array<uint8_t, 32>& buf)> run;
    kvx_status status;
    std::vector<Event> events;
};

const std::vector<ChunkCase>& chunk_cases() {
    static const std::vector<ChunkCase> cases = {
        {"read of 0 bytes sends nothing",
         [](auto& b) { return interctl_read_internal(fake::kHost, 4, 0x1000, 0, b.data()); },
         KVXT_SUCCESS,
         {}},
        {"read of 13 bytes: 8, then 5 at address + 8",
         [](auto& b) { return interctl_read_internal(fake::kHost, 4, 0x1000, 13, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_READ_MEMORY, 4, 8, 0x1000), req(CMD_READ_MEMORY, 4, 5, 0x1008)}},
        {"read of 16 bytes: 8 and 8",
         [](auto& b) { return interctl_read_internal(fake::kHost, 2, 0x20, 16, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_READ_MEMORY, 2, 8, 0x20), req(CMD_READ_MEMORY, 2, 8, 0x28)}},
        {"read of 3 bytes: one request",
         [](auto& b) { return interctl_read_internal(fake::kHost, 1, 0x7, 3, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_READ_MEMORY, 1, 3, 0x7)}},
        {"ROM read of 20 bytes in space 0x10",
         [](auto& b) { return interctl_read_rom(fake::kHost, 0x1FFF8, 20, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_READ_MEMORY, 0x10, 8, 0x1FFF8), req(CMD_READ_MEMORY, 0x10, 8, 0x20000),
          req(CMD_READ_MEMORY, 0x10, 4, 0x20008)}},
        {"write of 16 bytes: 8 and 8",
         [](auto& b) { return interctl_write_internal(fake::kHost, 4, 0xF000, 16, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_WRITE_MEMORY, 4, 8, 0xF000, 0x03020100, 0x07060504),
          req(CMD_WRITE_MEMORY, 4, 8, 0xF008, 0x0B0A0908, 0x0F0E0D0C)}},
        {"write of 3 bytes: one request",
         [](auto& b) { return interctl_write_internal(fake::kHost, 4, 0xF3D0, 3, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_WRITE_MEMORY, 4, 3, 0xF3D0, 0x00020100, 0)}},
        {"write of 17 bytes: 8, 8, 1",
         [](auto& b) { return interctl_write_internal(fake::kHost, 1, 0x0, 17, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_WRITE_MEMORY, 1, 8, 0x0, 0x03020100, 0x07060504),
          req(CMD_WRITE_MEMORY, 1, 8, 0x8, 0x0B0A0908, 0x0F0E0D0C), req(CMD_WRITE_MEMORY, 1, 1, 0x10, 0x10, 0)}},
        {"write of 0 bytes sends nothing",
         [](auto& b) { return interctl_write_internal(fake::kHost, 4, 0, 0, b.data()); },
         KVXT_SUCCESS,
         {}},
        {"write in space 8 refused",
         [](auto& b) { return interctl_write_internal(fake::kHost, 8, 0x80, 8, b.data()); },
         KVXT_INVALID_PARAMETER,
         {}},
        {"read in space 3 refused",
         [](auto& b) { return interctl_read_internal(fake::kHost, 3, 0, 1, b.data()); },
         KVXT_INVALID_PARAMETER,
         {}},
        {"read in space 0x10 refused (ROM only through the ROM read)",
         [](auto& b) { return interctl_read_internal(fake::kHost, 0x10, 0, 1, b.data()); },
         KVXT_INVALID_PARAMETER,
         {}},
        {"only the low 8 bits of the space count",
         [](auto& b) { return interctl_read_internal(fake::kHost, 0x104, 0x10, 1, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_READ_MEMORY, 4, 1, 0x10)}},
        {"write space 0x302 counts as 2",
         [](auto& b) { return interctl_write_internal(fake::kHost, 0x302, 0x10, 1, b.data()); },
         KVXT_SUCCESS,
         {req(CMD_WRITE_MEMORY, 2, 1, 0x10)}},
    };
    return cases;
}

class Chunks : public ::testing::TestWithParam<size_t> {};

TEST_P(Chunks, RequestsSent) {
    const ChunkCase& c = chunk_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    fake::install(true);
    std::array<uint8_t, 32> buf{};
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
    EXPECT_EQ(c.run(buf), c.status);
    EXPECT_EQ(g_dev.events, c.events);
    if (c.status != KVXT_SUCCESS) {
        EXPECT_TRUE(g_dev.log.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Chunks, ::testing::Range<size_t>(0, chunk_cases().size()));

TEST(Internal, ReadPlacesEveryChunkAtItsPosition) {
    fake::install(true);
    for (uint32_t i = 0; i < 13; ++i) g_dev.poke(4, 0x2000 + i, uint8_t(0xA0 + i));
    std::array<uint8_t, 16> out{};
    ASSERT_EQ(interctl_read_internal(fake::kHost, 4, 0x2000, 13, out.data()), KVXT_SUCCESS);
    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(out[i], 0xA0 + i) << i;
    for (uint32_t i = 13; i < 16; ++i) EXPECT_EQ(out[i], 0) << i;  // nothing past the length
}

TEST(Internal, FailedChunkKeepsEarlierChunksAndStops) {
    fake::install(true);
    for (uint32_t i = 0; i < 24; ++i) g_dev.poke(4, i, uint8_t(i + 1));
    g_dev.hang_from_request = 2;
    g_dev.ms_per_spin = 1000;
    std::array<uint8_t, 24> out{};
    kvx_status st = 0;
    captured([&] { st = interctl_read_internal(fake::kHost, 4, 0, 24, out.data()); });
    EXPECT_EQ(st, KVXT_TIMEOUT);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], i + 1);
    for (uint32_t i = 8; i < 24; ++i) EXPECT_EQ(out[i], 0);
    EXPECT_EQ(g_dev.halves, 3);  // the third chunk is never sent
}

TEST(Internal, FirmwareVersion) {
    fake::install(true);
    const uint8_t v[6] = {0x12, 0x34, 0x56, 0x01, 0x02, 0x03};
    for (uint32_t i = 0; i < 6; ++i) g_dev.poke(8, 0x80 + i, v[i]);
    std::array<uint8_t, 6> out{};
    ASSERT_EQ(interctl_get_fw_version(fake::kHost, out.data()), KVXT_SUCCESS);
    EXPECT_EQ(g_dev.events, (std::vector<Event>{req(CMD_READ_MEMORY, 8, 6, 0x80)}));
    EXPECT_EQ(out, (std::array<uint8_t, 6>{0x12, 0x34, 0x56, 0x01, 0x02, 0x03}));
}

TEST(Internal, FailedReadsHandNothingBack) {
    fake::install(true);
    g_dev.poke(8, 0x80, 0x77);
    g_dev.poke(4, 0xE241, 0x43);
    g_dev.ctrl_idle = 0xFF;
    std::array<uint8_t, 6> version;
    version.fill(0x5A);
    std::array<uint8_t, 8> regs;
    regs.fill(0x5A);
    kvx_status v = 0, r = 0;
    captured([&] {
        v = interctl_get_fw_version(fake::kHost, version.data());
        r = interctl_read_bytes(fake::kHost, 0xE241, 8, regs.data());
    });
    EXPECT_EQ(v, KVXT_IO_ERROR);
    EXPECT_EQ(r, KVXT_IO_ERROR);
    for (uint8_t b : version) EXPECT_EQ(b, 0x5A);
    for (uint8_t b : regs) EXPECT_EQ(b, 0x5A);
}

TEST(Internal, ReadBytesOfSpaceFour) {
    fake::install(true);
    g_dev.poke(4, 0xE262, 0x34);
    g_dev.poke(4, 0xE263, 0x12);
    std::array<uint8_t, 8> out{};
    ASSERT_EQ(interctl_read_bytes(fake::kHost, 0xE262, 8, out.data()), KVXT_SUCCESS);
    EXPECT_EQ(g_dev.events, (std::vector<Event>{req(CMD_READ_MEMORY, 4, 8, 0xE262)}));
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
}

struct ChipCase {
    uint16_t device_id;
    uint8_t type;
    std::vector<Event> events;
    const char* verbose_text;
};

TEST(Internal, ChipTypeFromDeviceId) {
    const std::vector<ChipCase> cases = {
        {0x6071, 0, {req(CMD_READ_MEMORY, 4, 1, 0xF38C)}, "chip 607[6071]\nCHIPTYPE_ADDR=5\n"},
        {0x6070, 0, {req(CMD_READ_MEMORY, 4, 1, 0xF38C)}, "chip 607[6070]\nCHIPTYPE_ADDR=5\n"},
        {0x708C, 1, {req(CMD_READ_MEMORY, 4, 1, 0x150B2)}, "chip 708[708C]\nCHIPTYPE_ADDR=7\n"},
        {0x7080, 1, {req(CMD_READ_MEMORY, 4, 1, 0x150B2)}, "chip 708[7080]\nCHIPTYPE_ADDR=7\n"},
        {0x6073, 0xFF, {}, "unsupport DeviceID [6073]\n"},
        {0xFFFF, 0xFF, {}, "unsupport DeviceID [FFFF]\n"},
    };
    for (const ChipCase& c : cases) {
        for (int verbose : {0, 1}) {
            SCOPED_TRACE(c.device_id);
            fake::install(true);
            g_tool_log.log_level = verbose;
            g_dev.device_id = c.device_id;
            g_dev.poke(4, 0xF38C, 0x05);
            g_dev.poke(4, 0x150B2, 0x07);
            uint8_t type = 0x55;
            std::string text = captured([&] { interctl_get_chip_type(fake::kHost, &type); });
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(g_dev.events, c.events);
            EXPECT_EQ(text, verbose ? c.verbose_text : "");
        }
    }
}

TEST(Internal, ChipTypeWhenTheByteCannotBeRead) {
    fake::install(true);
    g_tool_log.log_level = 1;
    g_dev.device_id = 0x708C;
    g_dev.ctrl_idle = 0xFF;
    uint8_t type = 0x55;
    std::string text = captured([&] { interctl_get_chip_type(fake::kHost, &type); });
    EXPECT_EQ(type, 1);
    EXPECT_EQ(text, "chip 708[708C]\nwait_write_ready!!, ret = KVXT_IO_ERROR, value[ff]\nCHIPTYPE_ADDR=0\n");
}

struct ResetCase {
    uint8_t type;
    std::vector<Event> events;
};

TEST(Internal, ResetSequence) {
    const std::vector<ResetCase> cases = {
        {1, {req(CMD_WRITE_MEMORY, 4, 1, 0x15040, 2), delay(10), req(CMD_WRITE_MEMORY, 4, 1, 0x15042, 1)}},
        {0, {req(CMD_WRITE_MEMORY, 4, 1, 0xF340, 2), delay(10), req(CMD_WRITE_MEMORY, 4, 1, 0xF342, 1)}},
    };
    for (const ResetCase& c : cases) {
        fake::install(true);
        EXPECT_EQ(interctl_ResetDev(with_family(fake::kHost, c.type)), KVXT_SUCCESS);
        EXPECT_EQ(g_dev.events, c.events);
    }
}

TEST(Internal, ResetVerboseLine) {
    fake::install(true);
    g_tool_log.log_level = 1;
    std::string text = captured([] { interctl_ResetDev(with_family(fake::kHost, 0)); });
    EXPECT_EQ(text, "interctl_ResetDev!!\n ");
}

TEST(Internal, ResetOfOtherChipTypeWritesNothing) {
    fake::install(true);
    EXPECT_EQ(interctl_ResetDev(with_family(fake::kHost, 0xFF)), KVXT_RESET_FAIL);
    EXPECT_EQ(interctl_ResetDev(with_family(fake::kHost, 2)), KVXT_RESET_FAIL);
    EXPECT_TRUE(g_dev.log.empty());
}

TEST(Internal, ResetWhoseFirstWriteTimesOut) {
    fake::install(true);
    g_dev.ctrl_idle = 0x02;
    g_dev.ms_per_spin = 1000;
    kvx_status st = 0;
    std::string text = captured([&] { st = interctl_ResetDev(with_family(fake::kHost, 1)); });
    EXPECT_EQ(st, KVXT_RESET_FAIL);
    EXPECT_EQ(text, "wait_write_ready!!, ret = KVXT_TIMEOUT, value[2]\n");
    EXPECT_TRUE(g_dev.events.empty());  // no request, no delay, no second write
}

TEST(Internal, ResetWhoseSecondWriteFails) {
    fake::install(true);
    g_dev.hang_from_request = 2;
    g_dev.ms_per_spin = 1000;
    kvx_status st = 0;
    captured([&] { st = interctl_ResetDev(with_family(fake::kHost, 0)); });
    EXPECT_EQ(st, KVXT_RESET_FAIL);
    EXPECT_EQ(g_dev.events, (std::vector<Event>{req(CMD_WRITE_MEMORY, 4, 1, 0xF340, 2), delay(10)}));
}

}  // namespace
