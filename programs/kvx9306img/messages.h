// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306img's exit statuses and the two shapes of its error lines.
#pragma once
#include <cstdio>
#include <string>

namespace img {

constexpr const char* PROG = "kvx9306img";
constexpr int EXIT_OK = 0, EXIT_INVALID = 1, EXIT_USAGE = 2;

// A mistake on the command line: the shape of kvx9306's and kvx9306sim's
// usage errors, status 2.
inline int usage_error(const std::string& msg) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", PROG, msg.c_str(), PROG);
    return EXIT_USAGE;
}

// Anything else that fails the run: one line.
inline int error(int code, const std::string& msg) {
    std::fprintf(stderr, "%s: %s\n", PROG, msg.c_str());
    return code;
}

}  // namespace img
