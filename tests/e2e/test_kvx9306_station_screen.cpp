// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 station's operator screen in a tmux pane, as an operator sees it:
// ten slots of a simulated jig with one faulty card in 80 x 24, the
// verdicts in block letters with their colours, the failed card's reason,
// the shift's counters; a window-size change while the station waits for a
// serial; NO_COLOR and a terminal without UTF-8.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/update_images.h"

namespace {

using fwmachine::Ctl;

using testsupport::shell;

// The verdicts as the screen draws them: two rows of block letters.
struct Letters {
    std::string top, bottom;
};
const Letters kPassBlocks{"█▀█ ▄▀▄ █▀▀ █▀▀", "█▀▀ █▀█ ▄▄█ ▄▄█"};
const Letters kFailBlocks{"█▀▀ ▄▀▄ ▀█▀ █  ", "█▀  █▀█ ▄█▄ █▄▄"};
const Letters kPassHashes{"#\"# _\"_ #\"\" #\"\"", "#\"\" #\"# __# __#"};
const Letters kFailHashes{"#\"\" _\"_ \"#\" #  ", "#\"  #\"# _#_ #__"};

std::string plain(const std::string& s) { return std::regex_replace(s, std::regex("\033\\[[0-9;]*m"), ""); }

size_t columns(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : plain(s)) n += (c & 0xC0) != 0x80;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// Ten 607 cards of 128 KB on buses 0x10 to 0x19, the fifth one's programming
// corrupted for good, and an image for them.
std::string bdf_of(int i) {
    char bdf[16];
    std::snprintf(bdf, sizeof bdf, "%02x:00.0", 0x10 + i);
    return bdf;
}

struct Jig : fwmachine::Bench {
    Jig() : Bench(cards()) { dir.write("fw.bin", testsupport::image(0, testsupport::kNew, 0x10000)); }
    static std::vector<Ctl> cards() {
        std::vector<Ctl> c;
        for (int i = 0; i < 10; ++i) {
            Ctl k;
            k.bdf = bdf_of(i);
            k.flash_id = "c2 20 11";
            k.flash_size = 0x20000;
            if (i == 4) k.extra = "fault_corrupt_program = 1000\n";
            c.push_back(k);
        }
        return c;
    }
    nlohmann::json record(const std::string& prefix) const {
        for (const auto& e : std::filesystem::directory_iterator(dir.file("rec")))
            if (e.path().filename().string().rfind(prefix, 0) == 0) return nlohmann::json::parse(dir.read("rec/" + e.path().filename().string()));
        return nullptr;
    }
};

// A tmux server of its own with one pane running the station in `env`
// (NAME=VALUE words); its stderr goes to err.txt, so the pane shows the
// screen alone, then "EXIT=" and the status.
class Pane {
public:
    Pane(const Jig& j, int cols, int rows, const std::string& env, const std::string& args)
        : tmux_("SHELL=/bin/sh tmux -S '" + j.dir.file("tmux.sock") + "' -f /dev/null ") {
        // The pane's command runs in /bin/sh whatever the user's login shell
        // (a service user's may be nologin).
        const std::string cmd = "cd '" + j.dir.path() +
                                "' && env -u NO_COLOR -u KVX_SIM_TRACE -u LC_ALL -u LC_CTYPE KVX_SIM='" +
                                j.dir.file("machine.ini") + "' KVX_LOCK_FILE='" + testsupport::own_lock_file() +
                                "' KVX_RUN_DIR='" + testsupport::own_run_dir() + "' TERM=xterm " + env + " '" +
                                testsupport::bin("kvx9306") + "' station fw.bin --records rec --station-id line1 " +
                                args + " 2>err.txt; printf EXIT=\\$?; sleep 120";
        int st = 0;
        out_ = shell(tmux_ + "new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " \"" +
                         cmd + "\"",
                     &st);
        started_ = st == 0;
    }
    ~Pane() { shell(tmux_ + "kill-server"); }
    bool started() const { return started_; }
    // The process the pane runs (the shell that runs the station).
    pid_t pid() const { return static_cast<pid_t>(std::stol("0" + shell(tmux_ + "display -p -t 0 '#{pane_pid}'"))); }
    const std::string& why() const { return out_; }
    // The pane's visible rows, with their colours as SGR sequences; `joined`:
    // a row the terminal wrapped is one line.
    std::vector<std::string> rows(bool joined = false) const {
        return lines_of(shell(tmux_ + "capture-pane -p -e" + (joined ? " -J" : "")));
    }
    // Polls the visible rows until `ok` holds (about 20 s at most).
    bool wait(const std::function<bool(const std::vector<std::string>&)>& ok) const {
        for (int i = 0; i < 400; ++i) {
            if (ok(rows())) return true;
            ::usleep(50 * 1000);
        }
        return false;
    }
    bool wait_for(const std::string& text) const {
        return wait([&](const std::vector<std::string>& r) {
            for (const std::string& l : r)
                if (plain(l).find(text) != std::string::npos) return true;
            return false;
        });
    }
    void keys(const std::string& typed) const { shell(tmux_ + "send-keys -t 0 '" + typed + "' Enter"); }
    void resize(int cols, int rows) const {
        shell(tmux_ + "resize-window -t 0 -x " + std::to_string(cols) + " -y " + std::to_string(rows));
    }
    std::string dump() const {
        std::string s;
        for (const std::string& l : rows()) s += plain(l) + "|\n";
        return s;
    }

private:
    std::string tmux_, out_;
    bool started_ = false;
};

std::string row(const std::vector<std::string>& r, size_t k) { return k < r.size() ? r[k] : ""; }

// The run's stderr holds no sanitizer's report (whose status, 1, a failed
// unit's status would hide).
void expect_clean_stderr(const Jig& j) {
    const std::string err = j.dir.exists("err.txt") ? j.dir.read("err.txt") : "";
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

bool tmux_missing() { return testsupport::which("tmux").empty(); }

// Ten slots in 80 x 24, the serials scanned: every verdict in green or red
// block letters beside its slot, the failed card's reason, the counters on
// the last row but one; nothing scrolled, nothing wrapped.
TEST(StationScreen, TenSlotsInEightyByTwentyFour) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (make deps)";
    Jig j;
    Pane p(j, 80, 24, "LANG=C.UTF-8", "--operator ana --retries 0");
    ASSERT_TRUE(p.started()) << p.why();
    for (int i = 0; i < 10; ++i) {
        char want[96];
        std::snprintf(want, sizeof want, "Scan the serial number of slot %d (0000:%02x:00.0)", i + 1, 0x10 + i);
        ASSERT_TRUE(p.wait_for(want)) << p.dump();
        // The prompt is the last row but one, the header still on the first:
        // a typed serial's newline does not scroll the screen.
        const auto r = p.rows();
        EXPECT_EQ(plain(row(r, 22)).rfind(want, 0), 0u) << p.dump();
        EXPECT_EQ(plain(row(r, 0)).rfind("kvx9306 station line1  image 190301_01_02_04  operator ana", 0), 0u)
            << p.dump();
        p.keys("SN" + std::to_string(100 + i));
    }
    ASSERT_TRUE(p.wait_for("EXIT=")) << p.dump();
    const auto r = p.rows();
    EXPECT_EQ(plain(row(r, 23)), "EXIT=1") << p.dump();
    EXPECT_EQ(plain(row(r, 0)).rfind("kvx9306 station line1  image 190301_01_02_04  operator ana", 0), 0u)
        << p.dump();
    EXPECT_EQ(plain(row(r, 22)), "Shift: tested 10  passed 9  failed 1  first-pass yield 90.0 %") << p.dump();
    EXPECT_EQ(plain(row(r, 21)), "");
    const std::string reason = j.record("SN104_").value("outcome_details", "");
    ASSERT_FALSE(reason.empty());
    for (int i = 0; i < 10; ++i) {
        const std::string top = row(r, 1 + 2 * i), bottom = row(r, 2 + 2 * i);
        char slot[32];
        std::snprintf(slot, sizeof slot, "%2d 0000:%02x:00.0 SN%d ", i + 1, 0x10 + i, 100 + i);
        EXPECT_EQ(plain(top).rfind(slot, 0), 0u) << plain(top);
        EXPECT_EQ(plain(bottom).rfind("   done     [####################] ", 0), 0u) << plain(bottom);
        // The letters start in the same column on every row, in colour.
        const Letters& want = i == 4 ? kFailBlocks : kPassBlocks;
        const std::string colour = i == 4 ? "\033[31m" : "\033[32m";
        EXPECT_EQ(plain(top).find(want.top), 35u) << plain(top);
        EXPECT_EQ(plain(bottom).find(want.bottom), 35u) << plain(bottom);
        EXPECT_NE(top.find(colour + want.top), std::string::npos) << top;
        EXPECT_NE(bottom.find(colour + want.bottom), std::string::npos) << bottom;
        if (i != 4) {
            EXPECT_EQ(columns(top), 35u + columns(want.top)) << plain(top);
            continue;
        }
        // The reason beside the letters: its start on the first row, broken
        // between words, the rest on the second, cut at the window's edge.
        const std::string a = plain(top).substr(plain(top).find(want.top) + want.top.size());
        const std::string b = plain(bottom).substr(plain(bottom).find(want.bottom) + want.bottom.size());
        ASSERT_EQ(a.rfind("  ", 0), 0u) << a;
        const std::string shown = a.substr(2) + (b.size() > 2 ? " " + b.substr(2) : "");
        EXPECT_EQ(reason.rfind(shown, 0), 0u) << "shown: " << shown << "\nreason: " << reason;
        EXPECT_GE(shown.size(), 20u) << shown;
        EXPECT_NE(shown.find("update failed"), std::string::npos) << shown;
    }
    for (const std::string& l : p.rows(true)) EXPECT_LE(columns(l), 80u) << plain(l);
    expect_clean_stderr(j);
}

// The station waiting for a serial while the window changes size: each size
// is drawn without anything else happening, cut to the width (never wrapped),
// one row a slot where two do not fit, the last slots named as not shown
// where even that does not fit; back at 80 x 24 the run goes on.
TEST(StationScreen, AWindowSizeChangeRedrawsTheScreen) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (make deps)";
    Jig j;
    Pane p(j, 80, 24, "LANG=C.UTF-8", "--retries 0");
    ASSERT_TRUE(p.started()) << p.why();
    const std::string ask = "Scan the serial number of slot 1 (0000:10:00.0):";  // its trailing space is not captured
    ASSERT_TRUE(p.wait_for(ask)) << p.dump();
    EXPECT_EQ(plain(row(p.rows(), 2)), "   waiting  [....................]") << p.dump();

    // Narrower: every row cut at 30 columns.
    p.resize(30, 24);
    EXPECT_TRUE(p.wait([](const std::vector<std::string>& r) {
        return plain(row(r, 0)) == "kvx9306 station line1  image 1" && plain(row(r, 22)) == "Scan the serial number of slot";
    })) << p.dump();
    for (const std::string& l : p.rows(true)) EXPECT_LE(columns(l), 30u) << plain(l);
    EXPECT_EQ(plain(row(p.rows(), 1)), " 1 0000:10:00.0 0000:10:00.0");

    // Shorter: a row a slot.
    p.resize(80, 16);
    EXPECT_TRUE(p.wait([&](const std::vector<std::string>& r) {
        return plain(row(r, 2)).rfind(" 1 0000:10:00.0 0000:10:00.0     waiting  [..........]", 0) == 0 &&
               plain(row(r, 11)).rfind("10 0000:19:00.0 ", 0) == 0 && plain(row(r, 13)) == ask;
    })) << p.dump();

    // Shorter still: the slots that do not fit are counted, the prompt stays.
    p.resize(80, 10);
    EXPECT_TRUE(p.wait([&](const std::vector<std::string>& r) {
        return plain(row(r, 5)).rfind(" 5 0000:14:00.0 ", 0) == 0 &&
               plain(row(r, 6)) == "   5 more slots: the window is too small" && plain(row(r, 8)) == ask;
    })) << p.dump();

    p.resize(80, 24);
    EXPECT_TRUE(p.wait([&](const std::vector<std::string>& r) {
        return plain(row(r, 20)) == "   waiting  [....................]" && plain(row(r, 22)) == ask;
    })) << p.dump();
    for (int i = 0; i < 10; ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "Scan the serial number of slot %d", i + 1);
        ASSERT_TRUE(p.wait_for(want)) << p.dump();
        p.keys("SN" + std::to_string(100 + i));
    }
    ASSERT_TRUE(p.wait_for("EXIT=1")) << p.dump();
    EXPECT_EQ(plain(row(p.rows(), 22)), "Shift: tested 10  passed 9  failed 1  first-pass yield 90.0 %") << p.dump();
    expect_clean_stderr(j);
}

// NO_COLOR: the same letters without a colour; a terminal whose character
// set is not UTF-8: letters of '#'.
TEST(StationScreen, NoColorAndNoUtf8) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (make deps)";
    struct Case {
        std::string env;
        const Letters &pass, &fail;
        bool colour;
    };
    const std::vector<Case> cases = {
        {"LANG=C.UTF-8 NO_COLOR=1", kPassBlocks, kFailBlocks, false},
        {"LANG=C", kPassHashes, kFailHashes, true},
        {"LANG=C.UTF-8 LC_ALL=POSIX", kPassHashes, kFailHashes, true},
    };
    for (const Case& c : cases) {
        Jig j;
        Pane p(j, 80, 24, c.env, "--retries 0 --serial 10:00.0=A");
        ASSERT_TRUE(p.started()) << p.why();
        ASSERT_TRUE(p.wait_for("EXIT=1")) << c.env << "\n" << p.dump();
        const auto r = p.rows();
        std::string all;
        for (const std::string& l : r) all += l + "\n";
        EXPECT_EQ(all.find('\033') == std::string::npos, !c.colour) << c.env << "\n" << all;
        for (int i = 0; i < 10; ++i) {
            const Letters& want = i == 4 ? c.fail : c.pass;
            EXPECT_EQ(plain(row(r, 1 + 2 * i)).find(want.top), 35u) << c.env << "\n" << p.dump();
            EXPECT_EQ(plain(row(r, 2 + 2 * i)).find(want.bottom), 35u) << c.env << "\n" << p.dump();
        }
        EXPECT_EQ(plain(row(r, 22)), "Shift: tested 10  passed 9  failed 1  first-pass yield 90.0 %") << p.dump();
        expect_clean_stderr(j);
    }
}

// The simulated run's trace read through a FIFO with a small pipe buffer:
// while the reading is held, the run stops at its next request. With a
// `trigger` (a request's name) the reading holds by itself once it has read
// that request's line (the run at most a pipe's buffer ahead).
class TraceTap {
public:
    explicit TraceTap(const std::string& fifo, std::string trigger = "") : trigger_(" " + trigger + " ") {
        ::mkfifo(fifo.c_str(), 0600);
        fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // opens at once; the writer never sees EOF
        ::fcntl(fd_, F_SETPIPE_SZ, 4096);
        reader_ = std::thread([this, armed = !trigger.empty()]() mutable {
            std::string tail;  // the end of what was read, where a line may be cut
            char buf[4096];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (held_ || ::poll(&p, 1, 20) <= 0) {
                    if (held_) ::usleep(10 * 1000);
                    continue;
                }
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n <= 0) break;
                if (!armed) continue;
                tail.append(buf, static_cast<size_t>(n));
                if (tail.find(trigger_) != std::string::npos) {
                    armed = false;
                    held_ = true;
                    triggered_ = true;
                }
                tail.erase(0, tail.size() > trigger_.size() ? tail.size() - trigger_.size() : 0);
            }
        });
    }
    ~TraceTap() {
        held_ = false;
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    void hold(bool on) { held_ = on; }
    // Waits (about 20 s at most) for the trigger's line.
    bool triggered() const {
        for (int i = 0; i < 2000 && !triggered_; ++i) ::usleep(10 * 1000);
        return triggered_;
    }

private:
    std::string trigger_;
    int fd_ = -1;
    std::atomic<bool> held_{false}, stop_{false}, triggered_{false};
    std::thread reader_;
};

// A window-size change in the middle of the run, the failed card's verdict
// on the screen and the others still being verified: drawn again at once,
// without waiting for the run's next step, a row a slot in 80 x 16 and the
// reason cut at the edge of a narrower window.
TEST(StationScreen, AWindowSizeChangeInTheMiddleOfTheRun) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (make deps)";
    Jig j;
    std::string serials;
    for (int i = 0; i < 10; ++i) serials += bdf_of(i) + " SN" + std::to_string(1000 + i) + "\n";
    j.dir.write("serials.txt", serials);
    TraceTap tap(j.dir.file("trace.fifo"));
    Pane p(j, 80, 24, "LANG=C.UTF-8 KVX_SIM_TRACE='" + j.dir.file("trace.fifo") + "'",
           "--retries 0 --serials serials.txt");
    ASSERT_TRUE(p.started()) << p.why();
    ASSERT_TRUE(p.wait([](const std::vector<std::string>& r) {
        return plain(row(r, 9)).find(kFailBlocks.top) != std::string::npos;
    })) << p.dump();
    tap.hold(true);
    for (const std::string& l : p.rows()) ASSERT_EQ(l.find("EXIT="), std::string::npos) << "the run ended before it was held";

    p.resize(80, 16);
    EXPECT_TRUE(p.wait([](const std::vector<std::string>& r) {
        return plain(row(r, 6)).rfind(" 5 0000:14:00.0 SN1004           done     [##########]  FAIL  update failed: ",
                                      0) == 0 &&
               row(r, 6).find("41m FAIL ") != std::string::npos;
    })) << p.dump();
    for (const std::string& l : p.rows(true)) EXPECT_LE(columns(l), 80u) << plain(l);

    p.resize(60, 24);
    EXPECT_TRUE(p.wait([](const std::vector<std::string>& r) {
        return plain(row(r, 9)) == " 5 0000:14:00.0 SN1004             " + kFailBlocks.top + "  update" &&
               plain(row(r, 10)) == "   done     [####################] " + kFailBlocks.bottom + "  failed:";
    })) << p.dump();
    for (const std::string& l : p.rows(true)) EXPECT_LE(columns(l), 60u) << plain(l);

    p.resize(80, 24);
    EXPECT_TRUE(p.wait([](const std::vector<std::string>& r) {
        return plain(row(r, 9)).find("  update failed: Data not") != std::string::npos;
    })) << p.dump();
    tap.hold(false);
    ASSERT_TRUE(p.wait_for("EXIT=1")) << p.dump();
    const auto r = p.rows();
    EXPECT_EQ(plain(row(r, 22)), "Shift: tested 10  passed 9  failed 1  first-pass yield 90.0 %") << p.dump();
    EXPECT_EQ(plain(row(r, 1)).find(kPassBlocks.top), 35u) << p.dump();
    expect_clean_stderr(j);
}

// Ctrl-C while a card is written: that write ends, and the screen ends
// with the units not finished ABORTED in red block letters, the reason
// beside them.
TEST(StationScreen, AnInterruptedRunShowsItsUnitsAborted) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (tmux_missing()) GTEST_SKIP() << "tmux is not installed (make deps)";
    Jig j;
    TraceTap tap(j.dir.file("trace.fifo"), "START");
    Pane p(j, 80, 24, "LANG=C.UTF-8 KVX_SIM_TRACE='" + j.dir.file("trace.fifo") + "'", "--retries 0 --serial 10:00.0=A");
    ASSERT_TRUE(p.started()) << p.why();
    ASSERT_TRUE(tap.triggered()) << p.dump();
    const pid_t station = testsupport::child_of(p.pid());
    ASSERT_GT(station, 0);
    ::kill(station, SIGINT);
    tap.hold(false);
    ASSERT_TRUE(p.wait_for("EXIT=130")) << p.dump();
    const auto r = p.rows();
    const Letters aborted{"▄▀▄ ██▄ █▀█ █▀█ ▀█▀ █▀▀ █▀▄", "█▀█ █▄█ █▄█ █▀▄  █  ██▄ █▄▀"};
    EXPECT_EQ(plain(row(r, 19)), "10 0000:19:00.0 0000:19:00.0       " + aborted.top + "  not finished:") << p.dump();
    EXPECT_EQ(plain(row(r, 20)), "   done     [####################] " + aborted.bottom + "  the run was inte") << p.dump();
    EXPECT_NE(row(r, 19).find("\033[31m" + aborted.top), std::string::npos) << row(r, 19);
    EXPECT_NE(row(r, 20).find("\033[31m" + aborted.bottom), std::string::npos) << row(r, 20);
    EXPECT_EQ(plain(row(r, 22)).rfind("Shift: tested ", 0), 0u) << p.dump();
    expect_clean_stderr(j);
}

}  // namespace
