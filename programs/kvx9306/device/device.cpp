// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/device/device.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "programs/kvx9306/document/events.h"
#include "base/output.h"
#include "lib/spirom/update.h"

namespace companion {

namespace {

std::atomic<int> g_log_errno{0};  // of the first write to the log that failed

void write_all(int fd, std::string_view text) {
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int expected = 0;
            g_log_errno.compare_exchange_strong(expected, n < 0 ? errno : EIO);
            break;
        }
        done += static_cast<size_t>(n);
    }
}

// A worker's text, kept until its host is done, so that each host's text
// stays together in the log.
thread_local bool t_holding = false;
thread_local std::string t_held;
std::mutex g_log_mu;

// The routines' texts to the log, their steps and progress to the active bar.
struct CompanionSink : OutputSink {
    int log_fd = -1;
    void line(std::string_view text) override {
        if (log_fd < 0) return;
        if (t_holding) {
            t_held.append(text);
            return;
        }
        std::lock_guard<std::mutex> lock(g_log_mu);
        write_all(log_fd, text);
    }
    void step(Step step) override { events_step(step); }
    void progress(uint32_t done, uint32_t total) override { events_bytes(done, total); }
};
CompanionSink g_sink;

const ExtraPartTable kNoExtraParts;
const ExtraPartTable* g_extra_parts = &kNoExtraParts;
std::string g_parts_dir = PARTS_DIR;

}  // namespace

void set_extra_parts(const ExtraPartTable* table, const std::string& dir) {
    g_extra_parts = table ? table : &kNoExtraParts;
    g_parts_dir = dir;
}
const std::string& parts_dir() { return g_parts_dir; }
const ExtraPartTable& extra_parts() { return *g_extra_parts; }

std::optional<IdAnswer> read_unknown_id(const Target& t) {
    IdAnswer a;
    if (spirom_read_id_answer(t, &a) < 0) return std::nullopt;
    return a;
}

std::optional<FlashPart> identify_flash(const Target& t) {
    FlashPart part;
    if (hostio::identify_flash(t, hostio::FlashControl::prepare, &part, g_extra_parts) < 0) {
        if (part.row == nullptr) return std::nullopt;
        part.id = {part.row->id[0], part.row->id[1], part.row->id[2]};
    }
    return part;
}

const SpiModel* prepare_flash(const Target& t, const SpiModel* row) {
    // The part was identified earlier in this run, under the run lock: the
    // ROM preparation goes on from the row found then.
    return spirom_prepare_identified(t, row);
}

kvx_status write_image(const Target& t, const SpiModel* row, std::span<const uint8_t> image) {
    const SpiModel* part = prepare_flash(t, row);
    if (part == nullptr) return KVXT_UNMATCH;
    return spirom_update_firmware(t, part, image.data(), static_cast<uint32_t>(image.size()));
}

void routine_log_hold(bool on) {
    if (!on && t_holding && !t_held.empty()) {
        std::lock_guard<std::mutex> lock(g_log_mu);
        write_all(g_sink.log_fd, t_held);
    }
    t_held.clear();
    t_holding = on;
}

std::optional<int> routine_log_error() {
    if (g_log_errno.load() == 0) return std::nullopt;
    return g_log_errno.load();
}

void install_routine_sink(int log_fd) {
    g_sink.log_fd = log_fd;
    out_install(&g_sink);
}

}  // namespace companion
