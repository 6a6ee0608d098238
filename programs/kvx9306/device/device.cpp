// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/device/device.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The host this thread works on, and each host's text as lines, where kept.
thread_local std::string t_host;
struct KeptText {
    std::vector<RoutineLine> lines;
    RoutineLine partial;  // the line under way
};
std::mutex g_kept_mu;
std::atomic<bool> g_keep{false};
std::map<std::string, KeptText> g_kept;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void end_line(KeptText& k) {
    std::string& t = k.partial.text;
    while (!t.empty() && blank(t.back())) t.pop_back();
    if (!t.empty()) k.lines.push_back(std::move(k.partial));
    k.partial = RoutineLine{};
}

void keep(std::string_view text) {
    if (t_host.empty() || !g_keep.load()) return;
    const std::optional<Phase> phase = events_phase_now();
    std::lock_guard<std::mutex> lock(g_kept_mu);
    if (!g_keep) return;
    KeptText& k = g_kept[t_host];
    for (const char c : text) {
        if (c == '\n') {
            end_line(k);
        } else if (!k.partial.text.empty() || !blank(c)) {
            // A line belongs to the work its first word came from.
            if (k.partial.text.empty()) k.partial.phase = phase;
            k.partial.text += c;
        }
    }
}

// The routines' texts to the log, their steps and progress to the active bar.
struct CompanionSink : OutputSink {
    int log_fd = -1;
    void line(std::string_view text) override {
        keep(text);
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

RoutineHost::RoutineHost(const std::string& host) : outer_(t_host) { t_host = host; }
RoutineHost::~RoutineHost() { t_host = outer_; }

void routine_text_keep(bool on) {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    g_keep = on;
    if (!on) g_kept.clear();
}

std::vector<RoutineLine> routine_text_take(const std::string& host) {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    auto it = g_kept.find(host);
    if (it == g_kept.end()) return {};
    end_line(it->second);
    std::vector<RoutineLine> lines = std::move(it->second.lines);
    g_kept.erase(it);
    return lines;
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
