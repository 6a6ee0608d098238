// SPDX-License-Identifier: GPL-2.0-or-later
// JSON text that never throws and loses no byte: Linux names (paths,
// arguments) need not be UTF-8, so each byte of a string that is not part of
// valid UTF-8 is written as the escape \udcXX, which Python's
// "surrogateescape" error handler (and so Ansible) turns back into that byte.
#pragma once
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

}  // namespace companion
