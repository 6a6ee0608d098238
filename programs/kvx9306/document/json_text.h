// SPDX-License-Identifier: GPL-2.0-or-later
// JSON text that never throws and loses no byte: Linux names (paths,
// arguments) need not be UTF-8, so each byte of a string that is not part of
// valid UTF-8 is written as the escape \udcXX, which Python's
// "surrogateescape" error handler (and so Ansible) turns back into that byte.
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace companion {

// `text` as a JSON string, quotes included.
std::string json_string(std::string_view text);

// The document as nlohmann's dump(indent) writes it, except for the strings,
// which go through json_string.
std::string json_dump(const nlohmann::ordered_json& doc, int indent);

// Parses what json_dump wrote (our own side files and documents) back, each
// \udcXX escape to its byte again, which nlohmann's parser alone refuses.
// Throws as nlohmann::ordered_json::parse does. String values only: the
// names of our keys are ASCII.
nlohmann::ordered_json json_parse_lossless(std::string_view text);

// An integer of our files as T: a value that is no integer, or out of T's
// range (1e300 as a size), is refused with nlohmann's type_error instead of
// being converted (which is undefined behaviour for a float too large).
template <typename T>
T json_integer(const nlohmann::ordered_json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
        const auto i = v.get<int64_t>();
        if (std::numeric_limits<T>::is_signed ? i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                                    i <= static_cast<int64_t>(std::numeric_limits<T>::max())
                                              : i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return static_cast<T>(i);
    }
    throw nlohmann::ordered_json::type_error::create(302, "an integer in range was expected, not " + v.dump(), &v);
}

}  // namespace companion
