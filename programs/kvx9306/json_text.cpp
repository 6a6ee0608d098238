// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/json_text.h"

#include <cstdint>
#include <cstdio>

namespace companion {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, 0 when none
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t utf8_length(std::string_view s) {
    auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < s.size() && at(i) >= lo && at(i) <= hi; };
    const uint8_t b = at(0);
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const uint8_t lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

void dump_into(std::string& out, const nlohmann::ordered_json& j, int indent, int depth) {
    const std::string pad = indent >= 0 ? "\n" + std::string(static_cast<size_t>(indent * (depth + 1)), ' ') : "";
    const std::string close = indent >= 0 ? "\n" + std::string(static_cast<size_t>(indent * depth), ' ') : "";
    const char* colon = indent >= 0 ? ": " : ":";
    if (j.is_string()) {
        out += json_string(j.get_ref<const std::string&>());
    } else if (j.is_object()) {
        if (j.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (!first) out += ',';
            first = false;
            out += pad + json_string(it.key()) + colon;
            dump_into(out, it.value(), indent, depth + 1);
        }
        out += close + '}';
    } else if (j.is_array()) {
        if (j.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& v : j) {
            if (!first) out += ',';
            first = false;
            out += pad;
            dump_into(out, v, indent, depth + 1);
        }
        out += close + ']';
    } else {
        out += j.dump();  // numbers, booleans and null hold no text of ours
    }
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    char esc[8];
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (b < 0x20) {
                        std::snprintf(esc, sizeof esc, "\\u%04x", b);
                        out += esc;
                    } else {
                        out += static_cast<char>(b);
                    }
            }
            ++i;
            continue;
        }
        const size_t n = utf8_length(text.substr(i));
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\udc%02x", b);
            out += esc;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out + '"';
}

std::string json_dump(const nlohmann::ordered_json& doc, int indent) {
    std::string out;
    dump_into(out, doc, indent, 0);
    return out;
}

}  // namespace companion
