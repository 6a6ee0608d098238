// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 --json ended by a signal outside a ROM change: stdout still holds
// exactly one JSON document, with the hosts done before the signal and an
// error naming it, and the run ends by that signal. The signal comes at a
// known point: a trace line read through a FIFO (the run is at most a pipe
// buffer ahead, far less than the work left), a wait for a FIFO's writer, or
// a system call chosen by strace's injection.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/fw_machine.h"
#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/support/trace_watch.h"

namespace fs = std::filesystem;

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using json = nlohmann::json;
using testsupport::RunResult;

constexpr uint32_t K = 1024;

Ctl ctl(int bus) {
    Ctl c;
    char bdf[16];
    std::snprintf(bdf, sizeof bdf, "%02x:00.0", bus);
    c.bdf = bdf;
    c.flash_id = "c2 20 11";  // 128 KB
    c.flash_size = 128 * K;
    return c;
}

std::vector<Ctl> ctls(int n) {
    std::vector<Ctl> out;
    for (int i = 0; i < n; ++i) out.push_back(ctl(3 + i));
    return out;
}

std::string device(int i) {
    char name[20];
    std::snprintf(name, sizeof name, "0000:%02x:00.0", 3 + i);
    return name;
}

std::string image_bytes() {
    testsupport::ImageRecipe s;
    s.version = {0x20, 0x07, 0x01, 0x04, 0x05, 0x06};
    return fwmachine::bytes(testsupport::make_image(s));
}

// A ROM that holds the image where an update puts it (and its copy).
std::string rom_with(const std::string& img) {
    std::string rom(128 * K, '\xff');
    rom.replace(0, img.size(), img);
    rom.replace(img.size(), img.size(), img);
    return rom;
}

void default_signals() {
    // A signal ignored by whoever started the tests would stay ignored in the run.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1}) ::signal(s, SIG_DFL);
}

// Runs kvx9306 with the trace going through a FIFO; `signo` is sent when
// `trigger` shows there.
RunResult signalled(const Bench& b, const std::vector<std::string>& args, const std::string& trigger, int signo) {
    default_signals();
    std::atomic<pid_t> pid{0};
    testsupport::TraceWatch watch(b.dir.file("trace.fifo"), trigger, [&] {
        while (pid.load() == 0) ::usleep(100);
        ::kill(pid.load(), signo);
    });
    watch.start();
    RunResult r = testsupport::run_watched(
        "kvx9306", args, b.dir.path(),
        {{"KVX_SIM", b.dir.file("machine.ini")}, {"KVX_SIM_TRACE", b.dir.file("trace.fifo")}},
        [&](pid_t p) { pid = p; });
    watch.finish();
    EXPECT_TRUE(watch.acted()) << "the trigger " << trigger << " never showed";
    return r;
}

// The one document on stdout, parsed strictly.
json doc_of(const RunResult& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n[" << r.out << "]\n" << r.err;
        return json::object();
    }
}

std::string sig_name(int signo) { return std::string("SIG") + ::sigabbrev_np(signo); }

// What every signal ending shows: the status, the frame of the document
// and its one error. Returns the document.
json expect_ending(const RunResult& r, int signo, const std::string& command) {
    EXPECT_EQ(r.status, 128 + signo) << r.err;
    EXPECT_EQ(r.signal, signo);  // ended by the signal itself, after the document
    json d = doc_of(r);
    EXPECT_EQ(d.value("version", 0), 1);
    EXPECT_EQ(d["command"], command);
    EXPECT_TRUE(d["hosts"].is_array());
    EXPECT_EQ(d["errors"], (json::array({{{"device", nullptr}, {"message", "interrupted by " + sig_name(signo)}}})));
    return d;
}

// The hosts listed are the first ones, in order, each with `result`; at
// least `at_least` and fewer than all `n`.
void expect_first_hosts(const json& d, int n, size_t at_least, const std::string& result) {
    ASSERT_TRUE(d["hosts"].is_array());
    const size_t listed = d["hosts"].size();
    EXPECT_GE(listed, at_least);
    EXPECT_LT(listed, static_cast<size_t>(n));
    for (size_t i = 0; i < listed; ++i) {
        EXPECT_EQ(d["hosts"][i]["device"], device(static_cast<int>(i)));
        EXPECT_EQ(d["hosts"][i]["result"], result);
    }
}

TEST(Kvx9306SignalEnding, ListStopsWithTheHostsListedSoFar) {
    // Five requests a host: the signal comes with the second host, far
    // more than a pipe buffer of trace lines before the last one.
    const int n = 40;
    Bench b(ctls(n));
    RunResult r = signalled(b, {"--json", "list"}, "04:00.0", SIGTERM);
    json d = expect_ending(r, SIGTERM, "list");
    expect_first_hosts(d, n, 1, "listed");
}

TEST(Kvx9306SignalEnding, VerifyOneAfterTheOtherAndAllAtOnce) {
    struct Case {
        std::vector<std::string> jobs;
        int signo;
        size_t at_least;  // hosts surely done when the signal comes
    };
    for (const Case& c : {Case{{"--jobs", "1"}, SIGINT, 1}, Case{{}, SIGHUP, 0}, Case{{"--jobs", "2"}, SIGUSR1, 0}}) {
        SCOPED_TRACE(sig_name(c.signo));
        const int n = 3;
        Bench b(ctls(n));
        const std::string img = image_bytes();
        b.dir.write("fw.bin", img);
        for (int i = 0; i < n; ++i) b.set_rom(i, rom_with(img));
        std::vector<std::string> args = {"--json", "verify", "fw.bin"};
        args.insert(args.end(), c.jobs.begin(), c.jobs.end());
        RunResult r = signalled(b, args, "04:00.0", c.signo);
        json d = expect_ending(r, c.signo, "verify");
        if (c.jobs.empty()) {
            // All at once: whichever hosts were done, in their order.
            for (const json& h : d["hosts"]) EXPECT_EQ(h["result"], "equal");
            EXPECT_LT(d["hosts"].size(), 3u);
        } else {
            expect_first_hosts(d, n, c.at_least, "equal");
        }
    }
}

TEST(Kvx9306SignalEnding, BackupKeepsTheBackupsTakenAndNoTemporaryFile) {
    const int n = 2;
    Bench b(ctls(n));
    const std::string rom0 = std::string(64 * K, '\x11') + std::string(64 * K, '\x22');
    b.set_rom(0, rom0);
    fs::create_directory(b.dir.file("bk"));
    RunResult r = signalled(b, {"--json", "backup", "-o", "bk", "--jobs", "1"}, "04:00.0", SIGTERM);
    json d = expect_ending(r, SIGTERM, "backup");
    ASSERT_EQ(d["hosts"].size(), 1u);
    EXPECT_EQ(d["hosts"][0]["device"], device(0));
    EXPECT_EQ(d["hosts"][0]["result"], "backed_up");
    ASSERT_TRUE(d["hosts"][0]["backup"].is_object());
    const std::string path = d["hosts"][0]["backup"]["path"];
    EXPECT_TRUE(b.dir.read(path.substr(b.dir.path().size() + 1)) == rom0);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(b.dir.file("bk"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The first host's backup and its side file; nothing of the second.
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(fs::path(path).filename().string(), names[0]);
    EXPECT_EQ(names[1], names[0] + ".json");
}

TEST(Kvx9306SignalEnding, WithoutJsonOneLineSaysWhichSignal) {
    Bench b(ctls(2));
    RunResult r = signalled(b, {"backup", "--jobs", "1"}, "04:00.0", SIGINT);
    EXPECT_EQ(r.signal, SIGINT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kvx9306: interrupted by SIGINT\n");
}

TEST(Kvx9306SignalEnding, UpdateReadingTheRomsWritesNothing) {
    // The second host's ROM is read for its plan and its backup when the
    // signal comes: no host is written, the first shows as not written.
    const int n = 2;
    Bench b(ctls(n));
    b.dir.write("fw.bin", image_bytes());
    RunResult r = signalled(b, {"--json", "update", "fw.bin", "--yes", "--jobs", "1"}, "04:00.0", SIGTERM);
    json d = expect_ending(r, SIGTERM, "update");
    EXPECT_EQ(d["changed"], false);
    ASSERT_EQ(d["hosts"].size(), 1u);
    EXPECT_EQ(d["hosts"][0]["device"], device(0));
    EXPECT_EQ(d["hosts"][0]["result"], "skipped");
    EXPECT_EQ(d["hosts"][0]["reason"], "not written: the run was interrupted by SIGTERM");
    for (int i = 0; i < n; ++i) EXPECT_EQ(b.rom(i), std::string(128 * K, '\xff'));
}

bool holds_open(pid_t pid, const std::string& path) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path(), ec2) == path) return true;
    }
    return false;
}

TEST(Kvx9306SignalEnding, WaitingForAFifoWriterEndsAtOnce) {
    // The image is a FIFO no one writes: kvx9306 waits for a writer (for
    // ten seconds at most). A signal meanwhile ends it, with its document.
    default_signals();
    Bench b(ctls(1));
    const std::string fifo = b.dir.file("fw.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread killer;
    std::atomic<bool> sent{false}, ended{false};
    RunResult r = testsupport::run_watched(
        "kvx9306", {"--json", "verify", "fw.fifo"}, b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}},
        [&](pid_t pid) {
            killer = std::thread([&, pid] {
                // Until the run holds the FIFO open: it waits for a writer there.
                while (!ended.load() && !holds_open(pid, fifo)) ::usleep(1000);
                if (ended.load() || !holds_open(pid, fifo)) return;
                sent = true;
                ::kill(pid, SIGTERM);
            });
        });
    ended = true;
    killer.join();
    ASSERT_TRUE(sent.load()) << r.out << r.err;
    json d = expect_ending(r, SIGTERM, "verify");
    EXPECT_EQ(d["hosts"], json::array());
}

// The n-th (from 1) call of `syscall` in `log` (strace -o) whose line holds `what`.
struct Call {
    std::string syscall;
    int nth = 0;
};
Call find_call(const std::string& log, const std::string& what) {
    std::istringstream in(log);
    std::string line;
    std::map<std::string, int> seen;
    while (std::getline(in, line)) {
        const size_t open = line.find('(');
        if (open == std::string::npos) continue;
        const std::string name = line.substr(0, open);
        if (name.find(' ') != std::string::npos) continue;  // a resumed or other line
        const int n = ++seen[name];
        if (line.find(what) != std::string::npos) return {name, n};
    }
    return {};
}

// LeakSanitizer cannot run under ptrace; the sanitizer build keeps its other checks.
std::string asan_without_leaks() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan ? asan : "") + ":detect_leaks=0";
}

// Runs `kvx9306 --json update fw.bin --yes --jobs 1` on two blank hosts,
// and SIGTERM comes as the call that names `what` (a file the run renames
// or links into place) is made: a first run finds which call that is.
RunResult update_signalled_at(Bench& b, const std::string& what, const std::string& img) {
    default_signals();
    const std::vector<std::string> update = {testsupport::bin("kvx9306"), "--json", "update", "fw.bin", "--yes",
                                             "--jobs", "1"};
    auto fresh = [&](Bench& m) {
        m.dir.write("fw.bin", img);
        for (int i = 0; i < 2; ++i) m.set_rom(i, std::string(128 * K, '\xff'));
    };
    Call call;
    {
        Bench first(ctls(2));
        fresh(first);
        // -y: the files are named relative to their folder's descriptor, shown with its path.
        std::vector<std::string> args = {"-y", "-o", first.dir.file("calls"), "-e",
                                         "trace=rename,renameat,renameat2,link,linkat"};
        args.insert(args.end(), update.begin(), update.end());
        RunResult r = testsupport::run(testsupport::which("strace"), args, first.dir.path(),
                                       {{"KVX_SIM", first.dir.file("machine.ini")}, {"ASAN_OPTIONS", asan_without_leaks()}});
        EXPECT_EQ(r.status, 0) << r.err;
        call = find_call(first.dir.read("calls"), what);
        EXPECT_GT(call.nth, 0) << first.dir.read("calls");
        if (call.nth == 0) return r;
    }
    fresh(b);
    std::vector<std::string> args = {"-o", "/dev/null", "-e", "trace=" + call.syscall, "-e",
                                     "inject=" + call.syscall + ":signal=SIGTERM:when=" + std::to_string(call.nth)};
    args.insert(args.end(), update.begin(), update.end());
    return testsupport::run(testsupport::which("strace"), args, b.dir.path(),
                            {{"KVX_SIM", b.dir.file("machine.ini")}, {"KVX_SIM_TRACE", b.dir.file("trace")},
                             {"ASAN_OPTIONS", asan_without_leaks()}});
}

TEST(Kvx9306SignalEnding, BetweenTheHostsOfAnUpdate) {
    // The signal comes as the first host's update is recorded: after its
    // ROM change, before the second host's.
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string img = image_bytes();
    Bench b(ctls(2));
    RunResult r = update_signalled_at(b, "last-update>, \"0000_03_00.0.json\"", img);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    json d = doc_of(r);
    EXPECT_EQ(d["command"], "update");
    EXPECT_EQ(d["changed"], true);
    ASSERT_EQ(d["hosts"].size(), 2u);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][1]["result"], "skipped");
    EXPECT_EQ(d["hosts"][1]["reason"], "not written: the run was interrupted by SIGTERM");
    EXPECT_EQ(d["errors"], (json::array({{{"device", nullptr}, {"message", "interrupted by SIGTERM"}}})));
    EXPECT_TRUE(b.rom(0) == rom_with(img));
    EXPECT_EQ(b.rom(1), std::string(128 * K, '\xff'));
    EXPECT_EQ(b.dir.read("trace").find("04:00.0 ERASE_SPI_SECTOR"), std::string::npos);
    // Nothing waits for resume: the first host's update was whole.
    RunResult l = testsupport::run("kvx9306", {"--json", "list"}, b.dir.path(), {{"KVX_SIM", b.dir.file("machine.ini")}});
    EXPECT_EQ(l.status, 0) << l.out;
    EXPECT_EQ(doc_of(l)["hosts"][0]["result"], "listed");
}

TEST(Kvx9306SignalEnding, WhileTheBackupsAreSavedNothingIsWritten) {
    // The signal comes as the second host's backup gets its side file: the
    // first host's backup is whole and named, no ROM is written, no
    // temporary file is left.
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string img = image_bytes();
    Bench b(ctls(2));
    RunResult r = update_signalled_at(b, "kvx9306-0000_04_00.0-", img);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    json d = doc_of(r);
    EXPECT_EQ(d["changed"], false);
    ASSERT_EQ(d["hosts"].size(), 2u);
    for (const json& h : d["hosts"]) {
        EXPECT_EQ(h["result"], "skipped");
        EXPECT_EQ(h["reason"], "not written: the run was interrupted by SIGTERM");
    }
    ASSERT_TRUE(d["hosts"][0]["backup"].is_object());
    const std::string path = d["hosts"][0]["backup"]["path"];
    EXPECT_TRUE(b.dir.read(path.substr(b.dir.path().size() + 1)) == std::string(128 * K, '\xff'));
    EXPECT_EQ(d["errors"], (json::array({{{"device", nullptr}, {"message", "interrupted by SIGTERM"}}})));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(b.rom(i), std::string(128 * K, '\xff'));
    for (const std::string& name : b.dir.list()) EXPECT_NE(name.rfind(".kvx9306-backup-", 0), 0u) << name;
}

TEST(Kvx9306SignalEnding, AfterTheJournalEntryTheHostWaitsForResume) {
    // The signal comes as the first host's journal entry is made durable,
    // before its first erase: the document shows it interrupted, with the
    // command that finishes it, and that command does.
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string img = image_bytes();
    Bench b(ctls(2));
    RunResult r = update_signalled_at(b, "journal>, \"0000_03_00.0.json\"", img);
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    json d = doc_of(r);
    ASSERT_EQ(d["hosts"].size(), 2u);
    const std::string resume = "kvx9306 -d 0000:03:00.0 resume --yes";
    EXPECT_EQ(d["hosts"][0]["result"], "interrupted");
    EXPECT_EQ(d["hosts"][0]["reason"], "the run was interrupted during this host's update; finish it with: " + resume);
    ASSERT_TRUE(d["hosts"][0]["recovery"].is_object());
    EXPECT_EQ(d["hosts"][0]["recovery"]["resume"], resume);
    EXPECT_EQ(d["hosts"][1]["result"], "skipped");
    EXPECT_EQ(d["hosts"][1]["reason"], "not written: the run was interrupted by SIGTERM");
    EXPECT_EQ(d["errors"], (json::array({{{"device", nullptr}, {"message", "interrupted by SIGTERM"}}})));
    EXPECT_EQ(b.rom(1), std::string(128 * K, '\xff'));
    RunResult again = testsupport::run("kvx9306", {"--json", "-d", "0000:03:00.0", "resume", "--yes"}, b.dir.path(),
                                       {{"KVX_SIM", b.dir.file("machine.ini")}});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(doc_of(again)["hosts"][0]["result"], "resumed");
    EXPECT_TRUE(b.rom(0) == rom_with(img));
}

}  // namespace
