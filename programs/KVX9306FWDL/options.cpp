// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/KVX9306FWDL/options.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

constexpr const char* kOptionString = ":l:L:p:P:u:U:dDvVcCtTaAfFeEbB";

bool is_switch(char c) { return c == '-' || c == '/'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// 0 when the letter is not an option, 1 for a plain option, 2 when it takes an argument.
int option_kind(char c) {
    if (c == ':' || c == '\0') return 0;
    const char* p = std::strchr(kOptionString, c);
    if (!p) return 0;
    return p[1] == ':' ? 2 : 1;
}

}  // namespace

char option_next(OptionReader& r) {
    r.optarg = nullptr;
    for (;;) {
        if (r.next == nullptr || *r.next == '\0') {
            // Start a new argument.
            if (r.index >= r.argc) return 0;
            const char* arg = r.argv[r.index];
            if (!is_switch(arg[0])) return 0;
            if (arg[1] == '\0') return 0;
            if (arg[1] == '-' && arg[2] == '\0') {
                r.index++;
                return 0;
            }
            r.index++;
            r.next = arg + 1;
        } else if (is_switch(*r.next)) {
            r.next++;  // a further switch character inside the same argument
        }
        while (is_blank(*r.next)) r.next++;
        if (*r.next == '\0') continue;
        if (is_switch(*r.next)) continue;
        char c = *r.next++;
        r.letter = c;
        int kind = option_kind(c);
        if (kind == 0) return '?';
        if (kind == 2) {
            if (*r.next != '\0') {
                r.optarg = r.next;
            } else if (r.index < r.argc) {
                r.optarg = r.argv[r.index++];
            } else {
                r.next = nullptr;
                return ':';
            }
            r.next = nullptr;
        }
        return c;
    }
}

int32_t parse_hex_clamped(const char* text) {
    const char* p = text;
    while (is_blank(*p)) p++;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    long long v = 0;
    bool overflow = false;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
        int d = std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                             : std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10;
        if (!overflow) {
            v = v * 16 + d;
            if (v > 0x80000000LL) overflow = true;
        }
    }
    if (negative) {
        if (overflow || v >= 0x80000000LL) return INT32_MIN;
        return static_cast<int32_t>(-v);
    }
    if (overflow || v > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(v);
}
