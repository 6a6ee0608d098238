// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's JSON strings: any bytes (a path need not be UTF-8) are written
// without throwing, as JSON that Python reads, and read back as the same bytes.
#include <cstdlib>
#include <string>

#include "programs/kvx9306/document/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.find('\0') != std::string::npos) return 0;  // no C string holds one
    nlohmann::ordered_json doc{{"path", bytes}, {"list", {bytes, 1}}};
    const std::string text = companion::json_dump(doc, 2);
    // What was written is valid UTF-8 JSON text: nlohmann reads it unless a
    // \udcXX escape stands in it, which only the lossless reader takes.
    if (text.find("\\udc") == std::string::npos) (void)nlohmann::ordered_json::parse(text);
    nlohmann::ordered_json back = companion::json_parse_lossless(text);
    if (back.at("path").get<std::string>() != bytes || back.at("list").at(0).get<std::string>() != bytes)
        std::abort();
    return 0;
}
