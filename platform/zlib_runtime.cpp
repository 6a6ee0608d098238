// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/zlib_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// zlib's z_stream as zlib.h declares it. Its layout has been the same since
// zlib 1.0, and deflateInit2_ and inflateInit2_ refuse a stream of another
// size (Z_VERSION_ERROR), so a mismatch is said, not undefined.
struct ZStream {
    const uint8_t* next_in;
    unsigned avail_in;
    unsigned long total_in;
    uint8_t* next_out;
    unsigned avail_out;
    unsigned long total_out;
    const char* msg;
    void* state;
    void* zalloc;
    void* zfree;
    void* opaque;
    int data_type;
    unsigned long adler;
    unsigned long reserved;
};

// zlib.h's constants.
constexpr int Z_OK = 0, Z_STREAM_END = 1, Z_NEED_DICT = 2, Z_BUF_ERROR = -5;
constexpr int Z_SYNC_FLUSH = 2, Z_DEFLATED = 8, Z_DEFAULT_STRATEGY = 0;
constexpr int kRawWindow = -15;  // raw deflate, 32 KB window
constexpr int kMemLevel = 8;
// Level 6 (zlib's default) compresses the small frames of a record within
// a few per cent of level 9 at a fraction of its time.
constexpr int kLevel = 6;
// The ABI the declarations above follow (zlib checks its first character).
constexpr char kAbiVersion[] = "1.2.13";
// A sync flush ends with an empty stored block: these four bytes, after the
// bits that align it to a byte.
constexpr uint8_t kSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};
// inflate's data_type at a block boundary, no bits left over, not in the
// stream's last block.
constexpr int kAtBlockBoundary = 128;
constexpr size_t kChunkMax = 1u << 30;

struct Zlib {
    bool loaded = false;
    std::string why;
    int (*deflateInit2_)(ZStream*, int, int, int, int, int, const char*, int) = nullptr;
    int (*deflate)(ZStream*, int) = nullptr;
    int (*deflateEnd)(ZStream*) = nullptr;
    int (*inflateInit2_)(ZStream*, int, const char*, int) = nullptr;
    int (*inflate)(ZStream*, int) = nullptr;
    int (*inflateEnd)(ZStream*) = nullptr;
};

std::mutex g_mu;
// Never destroyed: a stream ended at the process's exit still calls it.
Zlib& g_zlib = *new Zlib;
bool g_tried = false;
std::string g_disabled;  // non-empty: taken as missing, for tests

template <typename F>
bool bind(void* lib, const char* name, F& f, std::string& why) {
    void* p = ::dlsym(lib, name);
    if (p == nullptr) {
        why = std::string("libz.so.1 has no ") + name;
        return false;
    }
    f = reinterpret_cast<F>(p);
    return true;
}

const Zlib& zlib() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_tried) return g_zlib;
    g_tried = true;
    // Kept for the whole process: the streams may live until its end.
    void* lib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* e = ::dlerror();
        g_zlib.why = e != nullptr ? e : "libz.so.1 cannot be loaded";
        return g_zlib;
    }
    Zlib z;
    if (bind(lib, "deflateInit2_", z.deflateInit2_, g_zlib.why) && bind(lib, "deflate", z.deflate, g_zlib.why) &&
        bind(lib, "deflateEnd", z.deflateEnd, g_zlib.why) &&
        bind(lib, "inflateInit2_", z.inflateInit2_, g_zlib.why) && bind(lib, "inflate", z.inflate, g_zlib.why) &&
        bind(lib, "inflateEnd", z.inflateEnd, g_zlib.why)) {
        z.loaded = true;
        g_zlib = z;
    }
    return g_zlib;
}

// The usable library, or nullptr with `why`.
const Zlib* usable(std::string& why) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!g_disabled.empty()) {
            why = g_disabled;
            return nullptr;
        }
    }
    const Zlib& z = zlib();
    if (!z.loaded) {
        why = z.why;
        return nullptr;
    }
    return &z;
}

std::string init_error(int rc, const ZStream& s) {
    if (s.msg != nullptr) return std::string("libz.so.1: ") + s.msg;
    return "libz.so.1 refused a stream (error " + std::to_string(rc) + ")";
}

ZStream* stream_of(void* p) { return static_cast<ZStream*>(p); }

}  // namespace

bool zlib_runtime_available(std::string& why) { return usable(why) != nullptr; }

void zlib_runtime_disable_for_tests(const char* why) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_disabled = why != nullptr ? why : "";
}

ZlibDeflater::~ZlibDeflater() { end(); }

void ZlibDeflater::end() {
    if (stream_ == nullptr) return;
    static_cast<const Zlib*>(api_)->deflateEnd(stream_of(stream_));
    delete stream_of(stream_);
    stream_ = nullptr;
}

bool ZlibDeflater::start(std::string& why) {
    end();
    const Zlib* z = usable(why);
    if (z == nullptr) return false;
    auto s = std::make_unique<ZStream>();
    const int rc = z->deflateInit2_(s.get(), kLevel, Z_DEFLATED, kRawWindow, kMemLevel, Z_DEFAULT_STRATEGY,
                                    kAbiVersion, static_cast<int>(sizeof(ZStream)));
    if (rc != Z_OK) {
        why = init_error(rc, *s);
        return false;
    }
    stream_ = s.release();
    api_ = z;
    return true;
}

bool ZlibDeflater::chunk(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string& why) {
    if (stream_ == nullptr) {
        why = "no deflate stream";
        return false;
    }
    const Zlib* z = static_cast<const Zlib*>(api_);
    if (in.size() > kChunkMax) {
        why = "a chunk larger than zlib takes at once";
        return false;
    }
    ZStream& s = *stream_of(stream_);
    s.next_in = in.data();
    s.avail_in = static_cast<unsigned>(in.size());
    if (buf_.size() < in.size() + 64) buf_.resize(in.size() + 64);
    const size_t at = out.size();
    // Called again while it fills its output, as zlib asks of a flush.
    do {
        s.next_out = buf_.data();
        s.avail_out = static_cast<unsigned>(buf_.size());
        const int rc = z->deflate(&s, Z_SYNC_FLUSH);
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            why = s.msg != nullptr ? std::string("deflate: ") + s.msg : "deflate failed (" + std::to_string(rc) + ")";
            out.resize(at);
            end();
            return false;
        }
        out.insert(out.end(), buf_.data(), s.next_out);
    } while (s.avail_out == 0);
    if (s.avail_in != 0 || out.size() - at < sizeof kSyncTail ||
        !std::equal(std::begin(kSyncTail), std::end(kSyncTail), out.end() - 4)) {
        why = "deflate did not end its chunk with a sync flush";
        out.resize(at);
        end();
        return false;
    }
    out.erase(out.end() - sizeof kSyncTail, out.end());
    return true;
}

ZlibInflater::~ZlibInflater() {
    if (stream_ == nullptr) return;
    static_cast<const Zlib*>(api_)->inflateEnd(stream_of(stream_));
    delete stream_of(stream_);
}

bool ZlibInflater::start(std::string& why) {
    const Zlib* z = usable(why);
    if (z == nullptr) return false;
    auto s = std::make_unique<ZStream>();
    const int rc = z->inflateInit2_(s.get(), kRawWindow, kAbiVersion, static_cast<int>(sizeof(ZStream)));
    if (rc != Z_OK) {
        why = init_error(rc, *s);
        return false;
    }
    stream_ = s.release();
    api_ = z;
    return true;
}

bool ZlibInflater::chunk(std::span<const uint8_t> in, size_t size, std::vector<uint8_t>& out, std::string& why) {
    if (stream_ == nullptr) {
        why = "no inflate stream";
        return false;
    }
    const Zlib* z = static_cast<const Zlib*>(api_);
    // zlib counts in unsigned int; a record's frames are far smaller.
    if (size > kChunkMax || in.size() > kChunkMax) {
        why = "a chunk larger than zlib takes at once";
        return false;
    }
    in_.assign(in.begin(), in.end());
    in_.insert(in_.end(), std::begin(kSyncTail), std::end(kSyncTail));
    // One byte more than declared: enough to see a chunk that lies, never
    // more (inflate stops when its output is full).
    out.resize(size + 1);
    ZStream& s = *stream_of(stream_);
    s.next_in = in_.data();
    s.avail_in = static_cast<unsigned>(in_.size());
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    const int rc = z->inflate(&s, Z_SYNC_FLUSH);
    const size_t made = out.size() - s.avail_out;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(made), out.end());
    if (rc == Z_STREAM_END) why = "the compressed data ends the stream";
    else if (rc != Z_OK && rc != Z_BUF_ERROR)
        why = rc == Z_NEED_DICT ? "the compressed data asks for a dictionary"
                                : std::string("bad compressed data") + (s.msg != nullptr ? std::string(" (") + s.msg + ")" : "");
    else if (made > size) why = "inflates to more than the " + std::to_string(size) + " bytes it declares";
    else if (made < size)
        why = "inflates to " + std::to_string(made) + " bytes, not the " + std::to_string(size) + " it declares";
    else if (s.avail_in != 0 || s.data_type != kAtBlockBoundary) why = "the compressed data does not end where its frame does";
    else return true;
    return false;
}
