// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/run_records.h"

#include <unistd.h>

#include <cstdio>

#include "base/environment.h"
#include "base/private_dir.h"

std::string run_records_dir() {
    if (const char* dir = kvx_env(KvxVar::run_dir)) return dir;
    return ::geteuid() == 0 ? PRIVATE_DIR_DEFAULT_PATH : "";
}

std::string run_boot_id() {
    static const std::string id = [] {
        std::string text;
        if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof buf, f)) text = buf;
            std::fclose(f);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }();
    return id;
}

uint64_t record_name_hash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}
