// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/json_text.h"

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

namespace {

// A NUL, which no C string of ours holds, then U+00XX: the byte XX.
void restore_bytes(nlohmann::ordered_json& j) {
    if (j.is_string()) {
        std::string& s = j.get_ref<std::string&>();
        if (s.find('\0') == std::string::npos) return;
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            const auto lead = static_cast<uint8_t>(i + 1 < s.size() ? s[i + 1] : 0);
            if (s[i] == '\0' && i + 2 < s.size() && (lead == 0xC2 || lead == 0xC3)) {
                out += static_cast<char>((lead & 0x03) << 6 | (static_cast<uint8_t>(s[i + 2]) & 0x3F));
                i += 2;
            } else {
                out += s[i];
            }
        }
        s = std::move(out);
    } else if (j.is_structured()) {
        for (auto& v : j) restore_bytes(v);
    }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

nlohmann::ordered_json json_parse_lossless(std::string_view text) {
    auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); };
    // Whether text[i] starts \uXXXX with XXXX from `lo` to `hi` (four hex digits).
    auto escape_in = [&](size_t i, const char* lo, const char* hi) {
        if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
        for (size_t k = 0; k < 4; ++k)
            if (!is_hex(text[i + 2 + k])) return false;
        const std::string v{lower(text[i + 2]), lower(text[i + 3]), lower(text[i + 4]), lower(text[i + 5])};
        return v >= lo && v <= hi;
    };
    std::string t;
    t.reserve(text.size());
    bool after_high = false;  // the last thing copied was the escape of a high surrogate
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            t += text[i];
            after_high = false;
            continue;
        }
        if (escape_in(i, "dc80", "dcff") && !after_high) {
            // A byte that is not UTF-8: \u0000\u00XX, which restore_bytes turns back.
            t += "\\u0000\\u00";
            t += text[i + 4];
            t += text[i + 5];
            i += 5;
            after_high = false;
        } else if (escape_in(i, "d800", "dbff")) {
            t.append(text.substr(i, 6));
            i += 5;
            after_high = true;
        } else {
            // Any other escape, copied whole (its second character too).
            t += text[i];
            if (i + 1 < text.size()) t += text[++i];
            after_high = false;
        }
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(t);
    restore_bytes(j);
    return j;
}

std::string json_dump(const nlohmann::ordered_json& doc, int indent) {
    std::string out;
    dump_into(out, doc, indent, 0);
    return out;
}

}  // namespace companion
