// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/core/temp_files.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kSlots = 4;
constexpr size_t kPathMax = 4096;
// A slot is claimed (busy), filled, then published (used); the signal
// handler reads only published slots.
struct Slot {
    std::atomic<bool> busy{false};
    std::atomic<bool> used{false};
    char path[kPathMax];
};
Slot g_slots[kSlots];

}  // namespace

bool temp_file_note(const char* path) {
    if (std::strlen(path) >= kPathMax) return false;
    for (Slot& s : g_slots) {
        bool expected = false;
        if (!s.busy.compare_exchange_strong(expected, true)) continue;
        std::strcpy(s.path, path);
        s.used.store(true);
        return true;
    }
    return false;
}

void temp_file_forget(const char* path) {
    for (Slot& s : g_slots) {
        if (!s.used.load() || std::strcmp(s.path, path) != 0) continue;
        s.used.store(false);
        s.busy.store(false);
        return;
    }
}

void temp_files_remove_all() {
    for (Slot& s : g_slots)
        if (s.used.load()) ::unlink(s.path);
}
