// SPDX-License-Identifier: GPL-2.0-or-later
// A simulated run's trace read through a FIFO with a small pipe buffer, so
// a test knows how far the run is (at most a few requests ahead of what it
// read) and can act there, e.g. send a signal.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

constexpr int kTraceWatchPipeSize = 4096;

// Reads the trace FIFO line by line; when `trigger` (a request name, or the
// start of a line: "04:00.0 READ_MEMORY") first shows, calls `act` once. `prefill` fills the pipe first, so the run blocks
// in its first trace line until the test has acted.
class TraceWatch {
public:
    TraceWatch(std::string fifo, std::string trigger, std::function<void()> act, bool prefill = false)
        : fifo_(std::move(fifo)), trigger_(std::move(trigger)), act_(std::move(act)), prefill_(prefill) {
        ::mkfifo(fifo_.c_str(), 0644);
        // O_RDWR: opens at once, and the run's writer does not see EOF early.
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        ::fcntl(fd_, F_SETPIPE_SZ, kTraceWatchPipeSize);
        if (prefill_) {
            std::string filler(static_cast<size_t>(::fcntl(fd_, F_GETPIPE_SZ)) - 1, 'x');
            filler.back() = '\n';
            filler += "\n";
            ssize_t w = ::write(fd_, filler.data(), filler.size());
            (void)w;
        }
    }
    ~TraceWatch() {
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    void start() {
        reader_ = std::thread([this] {
            if (prefill_) act_once();
            std::string line;
            char c;
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) == 0) {
                    if (stop_) break;  // the run has ended and everything is read
                    continue;
                }
                if (::read(fd_, &c, 1) != 1) break;
                if (c != '\n') {
                    line += c;
                    continue;
                }
                trace_ += line + "\n";
                if (line.rfind("stats ", 0) == 0) break;  // the run's last line
                if (line.find(" " + trigger_ + " ") != std::string::npos || line.rfind(trigger_ + " ", 0) == 0)
                    act_once();
                line.clear();
            }
        });
    }
    // After the run: the reader ends once it has read what is left.
    void finish() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    bool acted() const { return acted_; }
    const std::string& trace() const { return trace_; }

private:
    void act_once() {
        if (acted_.exchange(true)) return;
        act_();
    }
    std::string fifo_, trigger_;
    std::function<void()> act_;
    bool prefill_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> acted_{false};
    std::atomic<bool> stop_{false};
    std::string trace_;
};

}  // namespace testsupport
