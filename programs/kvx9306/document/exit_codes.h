// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's exit codes (a signal ends a run with 128 + its number).
#pragma once
#include <array>

namespace companion {

// Exit codes.
constexpr int EXIT_OK = 0;
constexpr int EXIT_HOST_FAILED = 1;   // a host failed, or verify found a difference
constexpr int EXIT_USAGE = 2;         // usage, an invalid image or configuration
constexpr int EXIT_NO_DEVICE = 3;     // a named device is not there or not supported
constexpr int EXIT_LOCKED = 4;        // another run holds the lock
constexpr int EXIT_NOT_CONFIRMED = 5; // update: the question was answered no; nothing written


// Every one of them, for the man page's list.
constexpr std::array<int, 6> kExitCodes = {EXIT_OK,        EXIT_HOST_FAILED, EXIT_USAGE,
                                           EXIT_NO_DEVICE, EXIT_LOCKED,      EXIT_NOT_CONFIRMED};

}  // namespace companion
