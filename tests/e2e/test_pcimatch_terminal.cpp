// SPDX-License-Identifier: GPL-2.0-or-later
// pcimatch in a real terminal (tmux): the coloured texts come out in the
// terminal's colours and everything else in its normal colour.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

using testsupport::TempDir;

std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string capture(const std::string& cmd, int* status) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

bool have_tmux() {
    int st = -1;
    capture("tmux -V >/dev/null 2>&1", &st);
    return st == 0;
}

// A private tmux server for one test, killed at the end.
class Tmux {
public:
    explicit Tmux(const TempDir& dir) : dir_(dir) {
        socket_ = "pcimatch-test-" + std::to_string(getpid());
        // The pane's command runs in /bin/sh whatever the user's login shell
        // (a service user's may be nologin).
        dir_.write("tmux.conf", "set -g remain-on-exit on\nset -g default-shell /bin/sh\n");
    }
    ~Tmux() { capture(base() + " kill-server >/dev/null 2>&1", nullptr); }

    // Runs the command line in a fresh 120x40 pane and returns the pane's
    // contents with their attributes once the command has ended.
    std::string run(const std::string& command_line) {
        const std::string shell = command_line + "; echo \"status=$?\"; " + base() + " wait-for -S done";
        int st = -1;
        capture(base() + " -f " + shell_quote(dir_.file("tmux.conf")) + " new-session -d -x 120 -y 40 " +
                    shell_quote(shell) + " 2>&1",
                &st);
        if (st != 0) return "tmux new-session failed";
        // A program that never ends must fail the test, not hold the suite.
        capture("timeout " + std::to_string(kWaitSeconds) + " " + base() + " wait-for done", &st);
        if (st != 0) return "the command did not end within " + std::to_string(kWaitSeconds) + " s";
        return capture(base() + " capture-pane -p -e -S -", nullptr);
    }

private:
    static constexpr int kWaitSeconds = 20;
    std::string base() const { return "tmux -L " + socket_; }
    const TempDir& dir_;
    std::string socket_;
};

// A line as the terminal shows it: tabs to the next multiple of 8.
std::string tabbed(const std::string& line) {
    std::string out;
    size_t col = 0;
    for (char c : line) {
        if (c == '\t') {
            do out += ' ';
            while (++col % 8 != 0);
        } else {
            out += c;
            col = c == '\n' ? 0 : col + 1;
        }
    }
    return out;
}

// Each visible character of the capture with the foreground it is shown in
// (-1 the normal colour, 1 red, 2 green ...).
struct Shown {
    std::string text;
    std::vector<int> fg;
};

Shown interpret(const std::string& cap) {
    Shown s;
    int fg = -1;
    for (size_t i = 0; i < cap.size(); ++i) {
        if (cap[i] == '\x1b' && i + 1 < cap.size() && cap[i + 1] == '[') {
            size_t j = i + 2;
            while (j < cap.size() && !(cap[j] >= '@' && cap[j] <= '~')) ++j;
            if (j < cap.size() && cap[j] == 'm') {
                std::string params = cap.substr(i + 2, j - i - 2);
                if (params.empty()) params = "0";
                size_t pos = 0;
                while (pos <= params.size()) {
                    size_t end = params.find(';', pos);
                    if (end == std::string::npos) end = params.size();
                    const int code = std::atoi(params.substr(pos, end - pos).c_str());
                    if (code == 0 || code == 39) fg = -1;
                    else if (code >= 30 && code <= 37) fg = code - 30;
                    else if (code >= 90 && code <= 97) fg = code - 90;
                    pos = end + 1;
                }
            }
            i = j;
            continue;
        }
        s.text += cap[i];
        s.fg.push_back(fg);
    }
    return s;
}

// Checks that exactly the given texts, in order, are shown in their colours
// and every other non-blank character in the normal colour.
void expect_colours(const Shown& s, const std::vector<std::pair<std::string, int>>& coloured) {
    std::vector<int> want(s.text.size(), -1);
    size_t from = 0;
    for (const auto& [text, colour] : coloured) {
        const size_t at = s.text.find(text, from);
        ASSERT_NE(at, std::string::npos) << "missing \"" << text << "\" in\n" << s.text;
        for (size_t i = at; i < at + text.size(); ++i) want[i] = colour;
        from = at + text.size();
    }
    for (size_t i = 0; i < s.text.size(); ++i) {
        if (s.text[i] == ' ' || s.text[i] == '\n') continue;
        EXPECT_EQ(s.fg[i], want[i]) << "at " << i << " '" << s.text[i] << "' of\n" << s.text;
    }
}

const char kMachine[] =
    "[pci 02:00.0]\nvendor = 0x1e4d\ndevice = 0x1234\nsubsystem_vendor = 0x1e4d\nsubsystem = 0x0001\n"
    "[pci 03:00.0]\nvendor = 0x1e4d\ndevice = 0x1234\nsubsystem_vendor = 0xabcd\nsubsystem = 0x00ef\n";

constexpr int GREEN = 2, RED = 1;

TEST(PcimatchTerminal, VerdictsInGreenAndRedThenTheNormalColour) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    Tmux tmux(dir);
    const std::string cap = tmux.run("cd " + shell_quote(dir.path()) + " && env -u NO_COLOR KVX_SIM=machine.ini " +
                                     shell_quote(testsupport::bin("pcimatch")) + " 1234 1e4d 1 1e4d");
    const Shown s = interpret(cap);
    EXPECT_NE(s.text.find(tabbed("    pid=1234, vid=1e4d, ssid=1, svid=1e4d  \t-- OK --\n\n")), std::string::npos)
        << s.text;
    EXPECT_NE(s.text.find(tabbed("    pid=1234, vid=1e4d, ssid=ef, svid=abcd  \t-- FAILed!! --\n\n")),
              std::string::npos)
        << s.text;
    EXPECT_NE(s.text.find("\nstatus=2\n"), std::string::npos) << s.text;
    expect_colours(s, {{"....Searching PCI bus", GREEN},
                       {"....Checking subVendor ID and subSysID", GREEN},
                       {"-- OK --", GREEN},
                       {"-- FAILed!! --", RED}});
}

TEST(PcimatchTerminal, NotFoundInRed) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    Tmux tmux(dir);
    const std::string cap = tmux.run("cd " + shell_quote(dir.path()) + " && env -u NO_COLOR KVX_SIM=machine.ini " +
                                     shell_quote(testsupport::bin("pcimatch")) + " 1235 1e4d");
    const Shown s = interpret(cap);
    EXPECT_EQ(s.text.rfind("....Searching PCI bus\nERROR!! -->Device not found....\n\nstatus=1\n", 0), 0u) << s.text;
    expect_colours(s, {{"....Searching PCI bus", GREEN}, {"ERROR!! -->Device not found....", RED}});
}

TEST(PcimatchTerminal, EmptyNoColorStillColours) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    Tmux tmux(dir);
    const std::string cap = tmux.run("cd " + shell_quote(dir.path()) + " && env NO_COLOR= KVX_SIM=machine.ini " +
                                     shell_quote(testsupport::bin("pcimatch")) + " 1235 1e4d");
    const Shown s = interpret(cap);
    expect_colours(s, {{"....Searching PCI bus", GREEN}, {"ERROR!! -->Device not found....", RED}});
}

TEST(PcimatchTerminal, NoColorMeansPlainText) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    dir.write("machine.ini", kMachine);
    Tmux tmux(dir);
    const std::string cap = tmux.run("cd " + shell_quote(dir.path()) + " && env NO_COLOR=1 KVX_SIM=machine.ini " +
                                     shell_quote(testsupport::bin("pcimatch")) + " 1234 1e4d 1 1e4d");
    const Shown s = interpret(cap);
    EXPECT_NE(s.text.find("-- FAILed!! --"), std::string::npos) << s.text;
    expect_colours(s, {});
}

}  // namespace
