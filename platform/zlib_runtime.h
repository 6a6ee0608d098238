// SPDX-License-Identifier: GPL-2.0-or-later
// zlib, loaded at run time (dlopen of libz.so.1, which every Debian
// machine has) and never linked: KVX9306FWDL and pcimatch, which share the
// recording layer, need no library beyond the standard ones. A machine
// without it records uncompressed frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Whether zlib can be used; false with `why` (the loader's reason). The
// library is loaded once, at the first question.
bool zlib_runtime_available(std::string& why);

// For tests: zlib is taken as missing for `why` from now on, or as usual
// again with nullptr.
void zlib_runtime_disable_for_tests(const char* why);

// One raw deflate stream (RFC 1951) cut into chunks: each chunk ends with
// a sync flush, so that it and every chunk before it inflate whole without
// the ones after; the flush's closing 00 00 ff ff bytes are left out
// (as in RFC 7692), and the inflater puts them back.
class ZlibDeflater {
public:
    ZlibDeflater() = default;
    ZlibDeflater(const ZlibDeflater&) = delete;
    ZlibDeflater& operator=(const ZlibDeflater&) = delete;
    ~ZlibDeflater();
    // False with `why` when zlib cannot be used.
    bool start(std::string& why);
    bool started() const { return stream_ != nullptr; }
    // Appends `in`'s chunk to `out`; false with `why` (the stream is then
    // ended: its next chunk could not be inflated).
    bool chunk(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string& why);
    void end();

private:
    void* stream_ = nullptr;
    const void* api_ = nullptr;  // the library's entry points it started with
    std::vector<uint8_t> buf_;
};

class ZlibInflater {
public:
    ZlibInflater() = default;
    ZlibInflater(const ZlibInflater&) = delete;
    ZlibInflater& operator=(const ZlibInflater&) = delete;
    ~ZlibInflater();
    bool start(std::string& why);
    bool started() const { return stream_ != nullptr; }
    // The next chunk, which must inflate to exactly `size` bytes (no more
    // is ever produced) and end at a sync flush; false with `why`.
    bool chunk(std::span<const uint8_t> in, size_t size, std::vector<uint8_t>& out, std::string& why);

private:
    void* stream_ = nullptr;
    const void* api_ = nullptr;
    std::vector<uint8_t> in_;
};
