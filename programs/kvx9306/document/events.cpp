// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/events.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fifo_open.h"
#include "platform/platform.h"
#include "programs/kvx9306/document/json_text.h"

namespace companion {

namespace {

constexpr const char* kPhaseNames[] = {"identify", "backup", "erase", "write", "verify", "health", "rollback"};
constexpr const char* kStatusNames[] = {"idle",          "loading",        "device-read",
                                        "device-erase",  "device-write",   "device-verify",
                                        "device-restart", "device-busy",   "waiting-for-auth"};
static_assert(std::size(kPhaseNames) == static_cast<size_t>(Phase::rollback) + 1);
static_assert(std::size(kStatusNames) == static_cast<size_t>(DeviceStatus::waiting_for_auth) + 1);

// What a phase shows until a step says more.
DeviceStatus status_of(Phase p) {
    switch (p) {
        case Phase::identify: return DeviceStatus::loading;
        case Phase::backup: return DeviceStatus::device_read;
        case Phase::erase: return DeviceStatus::device_erase;
        case Phase::write: return DeviceStatus::device_write;
        case Phase::verify: return DeviceStatus::device_verify;
        case Phase::health: return DeviceStatus::device_busy;
        case Phase::rollback: return DeviceStatus::device_write;
    }
    return DeviceStatus::idle;
}

// The phases that are steps of one write, which the routines' steps move on.
bool write_step(Phase p) { return p == Phase::erase || p == Phase::write || p == Phase::verify; }

// What was last written of a device.
struct DeviceLine {
    unsigned lines = 0;
    bool ended = false;
    Phase phase = Phase::identify;
    DeviceStatus status = DeviceStatus::idle;
    unsigned percent = 0;
    uint32_t at_ms = 0;  // the program's clock (virtual on the simulated machine)
};

std::atomic<int> g_fd{-1};
std::string g_where;
std::mutex g_mu;  // the devices' lines and the writes
std::map<std::string, DeviceLine> g_devices;
int g_errno = 0;  // of the first write that failed
thread_local DeviceWork* t_work = nullptr;
EventsWatch g_watch;

// "2027-01-03T15:26:36.123Z"
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    gmtime_r(&secs, &t);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

void write_locked(const std::string& text) {
    const int fd = g_fd.load();
    size_t done = 0;
    while (fd >= 0 && g_errno == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            g_errno = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
}

void line_locked(const std::string& device, DeviceLine& d, const std::string* result) {
    std::string text = "{\"time\":\"" + utc_now() + "\",\"device\":" + json_string(device) + ",\"phase\":\"" +
                       phase_name(d.phase) + "\",\"percent\":" + std::to_string(d.percent) + ",\"status\":\"" +
                       device_status_name(d.status) + "\"";
    if (result) text += ",\"result\":" + json_string(*result);
    text += "}\n";
    write_locked(text);
    ++d.lines;
    d.at_ms = plat_clock_ms();
}

// A line for `device` now standing at phase, status and percent. A change
// of phase or status is always written; a percent alone at most once per
// 1 % and per second, and at 100 %. The last line is kept for the result.
void offer(const std::string& device, Phase phase, DeviceStatus status, unsigned percent) {
    std::lock_guard<std::mutex> lock(g_mu);
    DeviceLine& d = g_devices[device];
    if (d.ended || d.lines + 1 >= kEventLinesPerDevice) return;
    // Work that goes on in the phase the device stands in (the plan's read
    // after the identification) carries on from its percent.
    if (d.lines > 0 && d.phase == phase && percent < d.percent) percent = d.percent;
    const bool change = d.lines == 0 || d.phase != phase || d.status != status;
    if (!change) {
        if (percent <= d.percent) return;
        if (percent < 100 && plat_clock_ms() - d.at_ms < 1000) return;
    }
    d.phase = phase;
    d.status = status;
    d.percent = percent;
    line_locked(device, d, nullptr);
}

}  // namespace

const char* phase_name(Phase p) {
    const auto i = static_cast<size_t>(p);
    return i < std::size(kPhaseNames) ? kPhaseNames[i] : "";
}

const char* device_status_name(DeviceStatus s) {
    const auto i = static_cast<size_t>(s);
    return i < std::size(kStatusNames) ? kStatusNames[i] : "";
}

std::string events_open(const std::string& where) {
    int fd = -1;
    if (where.rfind("fd:", 0) == 0) {
        const std::string n = where.substr(3);
        long v = -1;
        if (!n.empty() && n.size() <= 9 && n.find_first_not_of("0123456789") == std::string::npos) v = std::stol(n);
        if (v < 0) return "--events " + where + ": not a descriptor number (fd:N)";
        const int flags = ::fcntl(static_cast<int>(v), F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
            return "--events " + where + ": not a descriptor open for writing";
        fd = static_cast<int>(v);
    } else {
        if (where.empty()) return "--events: a file or fd:N is needed";
        fd = open_fifo_bounded(where.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0)
            return "--events " + where + ": " + (errno == ETIMEDOUT ? FIFO_TIMEOUT_TEXT : std::strerror(errno));
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_where = where;
    g_fd.store(fd);
    return {};
}

bool events_on() { return g_fd.load() >= 0; }

std::string events_error() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_errno == 0) return {};
    return "--events " + g_where + ": " + std::strerror(g_errno) + "; the events are incomplete";
}

DeviceWork::DeviceWork(std::string device, Phase phase)
    : device_(std::move(device)), phase_(phase), shown_phase_(phase), status_(status_of(phase)), pinned_(!write_step(phase)),
      outer_(t_work) {
    // The write of a rollback, or the reads of a health check, are that
    // phase's work: the routines' steps show in its status alone.
    if (outer_ && outer_->device_ == device_ && (outer_->phase_ == Phase::rollback || outer_->phase_ == Phase::health)) {
        phase_ = shown_phase_ = outer_->phase_;
        status_ = outer_->status_;
        pinned_ = true;
    }
    t_work = this;
    emit(true);
}

DeviceWork::~DeviceWork() {
    line_.end();
    t_work = outer_;
}

void DeviceWork::phase(Phase p) {
    phase_ = p;
    status_ = status_of(p);
    percent_ = 0;
    pinned_ = !write_step(p);
    emit(true);
}

void DeviceWork::status(DeviceStatus s) {
    if (s == status_) return;
    status_ = s;
    emit(true);
}

void DeviceWork::progress(uint64_t done, uint64_t total) {
    if (total == 0) return;
    const unsigned p = static_cast<unsigned>((done >= total ? total : done) * 100 / total);
    const bool first = !bytes_;
    bytes_ = true;
    // A new attempt starts its count again; the phase's percent stays.
    if (p <= percent_ && !first) return;
    if (p > percent_) percent_ = p;
    emit(false);
}

void DeviceWork::done() {
    percent_ = 100;
    if (g_watch) g_watch(device_, phase_, percent_);
    if (events_on()) offer(device_, phase_, status_, percent_);
}

void DeviceWork::step(Step s) {
    Phase p = phase_;
    DeviceStatus st = status_;
    switch (s) {
        case Step::erase: p = Phase::erase, st = DeviceStatus::device_erase; break;
        case Step::program: p = Phase::write, st = DeviceStatus::device_write; break;
        case Step::verify: p = Phase::verify, st = DeviceStatus::device_verify; break;
        case Step::protect: st = DeviceStatus::device_busy; break;
        case Step::reset: st = DeviceStatus::device_restart; break;
        case Step::read: st = DeviceStatus::device_read; break;
    }
    const bool moves = !pinned_ && write_step(p) && p > phase_;
    if (!moves && st == status_) return;
    if (moves) phase_ = p;
    status_ = st;
    emit(true);
}

void DeviceWork::emit(bool change) {
    // The bar names the phase, or the restart that ends a write.
    if (bytes_)
        line_.show(device_, status_ == DeviceStatus::device_restart ? "restart" : phase_name(phase_), percent_,
                   change && shown_phase_ != phase_);
    shown_phase_ = phase_;
    if (g_watch) g_watch(device_, phase_, percent_);
    if (events_on()) offer(device_, phase_, status_, percent_);
}

void events_step(Step step) {
    if (t_work) t_work->step(step);
}

void events_bytes(uint64_t done, uint64_t total) {
    if (t_work) t_work->progress(done, total);
}

std::optional<Phase> events_phase_now() {
    if (t_work == nullptr) return std::nullopt;
    return t_work->phase_;
}

void events_watch(EventsWatch watch) { g_watch = std::move(watch); }

void events_status(const std::string& device, DeviceStatus status) {
    if (!events_on()) return;
    Phase phase = Phase::identify;
    unsigned percent = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (auto it = g_devices.find(device); it != g_devices.end() && it->second.lines > 0) {
            phase = it->second.phase;
            percent = it->second.percent;
        }
    }
    offer(device, phase, status, percent);
}

void events_result(const std::string& device, const std::string& result) {
    if (!events_on()) return;
    std::lock_guard<std::mutex> lock(g_mu);
    DeviceLine& d = g_devices[device];
    if (d.ended) return;
    d.ended = true;
    d.status = DeviceStatus::idle;
    line_locked(device, d, &result);
}

}  // namespace companion
