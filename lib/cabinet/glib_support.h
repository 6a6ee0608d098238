// SPDX-License-Identifier: GPL-2.0-or-later
// Inside lib/cabinet only: GLib objects owned by scope, and the JCat steps
// the cabinet and the metadata readers share.
#pragma once
#include <gio/gio.h>
// libjcat's headers declare no C linkage of their own.
extern "C" {
#include <jcat.h>
}

#include <cstdint>
#include <span>
#include <string>

#include "lib/cabinet/cabinet.h"

namespace cab {

// GLib objects freed at the end of their scope.
template <typename T>
struct Ref {
    T* p = nullptr;
    Ref() = default;
    explicit Ref(T* v) : p(v) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (p) g_object_unref(p);
    }
    T* get() const { return p; }
    operator T*() const { return p; }
};
struct Err {
    GError* e = nullptr;
    ~Err() {
        if (e) g_error_free(e);
    }
    GError** out() { return &e; }
    std::string text() const { return e && e->message ? e->message : "unknown error"; }
};
struct Bytes {
    GBytes* b = nullptr;
    explicit Bytes(GBytes* v) : b(v) {}
    Bytes(std::span<const uint8_t> s) : b(g_bytes_new(s.data(), s.size())) {}
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() {
        if (b) g_bytes_unref(b);
    }
    operator GBytes*() const { return b; }
};

namespace detail {

// A JCat file inflated (gzip) into `json`, at most JCAT_INFLATED_MAX bytes.
bool jcat_inflate(std::span<const uint8_t> in, std::string& json, std::string& error);

// A signature blob, in an item named exactly as the file, that a key in the
// context verifies over the file's own bytes. False with `why` empty when no
// item has that name.
bool trusted_signature(JcatContext* ctx, GPtrArray* items, const Member& m, std::string& signer, std::string& why);

}  // namespace detail

}  // namespace cab
