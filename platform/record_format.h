// SPDX-License-Identifier: GPL-2.0-or-later
// The record of a run's configuration accesses (KVX_RECORD), as the
// recording layer writes it and the replay reads it; docs/simulator.md
// describes it byte by byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/zlib_runtime.h"

// The file starts with these 8 bytes and a 16-bit version (little-endian)
// and two zero bytes; then come the frames. Version 2 adds the compressed
// frame; a version 1 record (plain frames only) is read as before.
constexpr char RECORD_MAGIC[8] = {'K', 'V', 'X', 'R', 'E', 'C', '\r', '\n'};
constexpr uint16_t RECORD_VERSION = 2;
constexpr uint16_t RECORD_VERSION_OLDEST = 1;
constexpr size_t RECORD_FILE_HEADER = 12;

// Frame: kind (1 byte), payload length (4 bytes LE), payload, CRC-32 (4
// bytes LE, IEEE, over kind, length and payload).
enum class RecordFrame : uint8_t {
    header = 'H',    // program, version, arguments, back end
    function = 'F',  // one function found: slot, ID dword, header, driver
    accesses = 'A',  // configuration accesses in order
    end = 'E',       // the run's end: accesses and microseconds in all
    // Version 2: one of the above compressed: its kind (1 byte), its payload's
    // length (varint), then the payload's chunk of the record's one raw
    // deflate stream (platform/zlib_runtime.h: a sync flush per chunk).
    compressed = 'Z',
};
constexpr size_t RECORD_FRAME_OVERHEAD = 9;
// No frame is longer, compressed or inflated; a writer ends a frame of
// accesses well before.
constexpr uint32_t RECORD_FRAME_MAX = 1u << 20;
constexpr uint32_t RECORD_FRAME_FLUSH = 64u << 10;
// No record is longer, as a file or with its frames inflated (each frame
// counted as it would be written plain): the writer stops there, the
// reader refuses more.
constexpr uint64_t RECORD_FILE_MAX = 64ull << 20;

// Header frame fields: key byte, length (varint), bytes.
enum class RecordKey : uint8_t { program = 1, version = 2, backend = 3, argument = 4 };

// Function frame flags.
constexpr uint8_t RECORD_FN_HEADER = 0x01;  // 64 header bytes follow
constexpr uint8_t RECORD_FN_DRIVER = 0x02;  // a driver name follows (length byte, bytes)
constexpr size_t RECORD_FN_HEADER_BYTES = 64;

// Access tag bits; then offset (1 byte), value (size bytes LE), microseconds
// since the previous access (varint), [slot (2 bytes LE)], [count (varint)].
constexpr uint8_t RECORD_TAG_SIZE = 0x03;   // 0: 1 byte, 1: 2 bytes, 2: 4 bytes
constexpr uint8_t RECORD_TAG_WRITE = 0x04;
constexpr uint8_t RECORD_TAG_RUN = 0x08;    // repeated reads of the same value: a count follows
constexpr uint8_t RECORD_TAG_SLOT = 0x10;   // another function than the previous access's
constexpr uint8_t RECORD_TAG_KNOWN = 0x1F;

// The mailbox control byte of the controllers: its repeated reads (the
// polls, whose number follows real time) are kept as one run, and a write
// to it (a request handed over) ends a frame, flushed at once.
constexpr uint8_t RECORD_POLL_OFFSET = 0xE0;

uint32_t record_crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// The encoders both writers share (the recording layer, a record rewritten).
void record_put_le(std::vector<uint8_t>& out, uint64_t v, unsigned bytes);
void record_put_varint(std::vector<uint8_t>& out, uint64_t v);
// The frame, compressed through `z` when it is given and started; when
// compressing fails the frame is plain, `z` is ended (the frames after it
// are plain too) and `failed` says why.
void record_put_frame(std::vector<uint8_t>& out, RecordFrame kind, std::span<const uint8_t> payload,
                      ZlibDeflater* z = nullptr, std::string* failed = nullptr);
// One access; `new_slot` when its function is not the previous access's.
void record_put_access(std::vector<uint8_t>& out, uint16_t slot, uint8_t offset, uint8_t size, bool write,
                       uint32_t value, uint64_t dt_us, bool new_slot, uint32_t count);
