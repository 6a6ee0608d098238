// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 working on several hosts at once (--jobs): the same ROMs,
// backups, JSON, exit status and per-host requests as one host after the
// other; the first host alone first by default; a failing or hanging host
// and a signal; the log; refused values of --jobs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/trace_watch.h"
#include "tests/support/update_images.h"

namespace {

using fwmachine::Ctl;
using json = nlohmann::json;
using testsupport::RunResult;
constexpr uint32_t K = 1024;
using testsupport::image;
using testsupport::kOld;
using testsupport::kV2;
using testsupport::kV708;

Ctl ctl(const std::string& bdf, uint16_t device, uint32_t size, const std::string& extra = "",
        const std::string& flash_id = "c2 20 11") {
    Ctl c;
    c.bdf = bdf;
    c.device = device;
    c.flash_id = flash_id;
    c.flash_size = size;
    c.extra = extra;
    return c;
}

// The machine, with an empty folder for the backups (bk).
struct Rig : fwmachine::Bench {
    explicit Rig(std::vector<Ctl> c) : Bench(std::move(c)) { ::mkdir(dir.file("bk").c_str(), 0755); }
};

// The document with this run's folder and the backups' time stamps taken out.
std::string normalised(const Rig& rig, const std::string& out) {
    std::string s = std::regex_replace(out, std::regex(rig.dir.path()), "DIR");
    // How long a controller took to answer after its reset depends on the others at work.
    s = std::regex_replace(s, std::regex("\"back_after_ms\": [0-9]+"), "\"back_after_ms\": MS");
    return std::regex_replace(s, std::regex("[0-9]{8}T[0-9]{6}Z"), "STAMP");
}

// Each host's trace lines in order, the stats line left out.
std::map<std::string, std::vector<std::string>> per_host(const std::string& trace) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("stats ", 0) != 0) out[line.substr(0, line.find(' '))].push_back(line);
    return out;
}

// The backups folder: names (stamps taken out) and contents.
std::map<std::string, std::string> backups(const Rig& rig) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(rig.dir.file("bk")))
        if (e.path().extension() != ".json")  // side files carry their time
            out[std::regex_replace(e.path().filename().string(), std::regex("[0-9]{8}T[0-9]{6}Z"), "STAMP")] =
            rig.dir.read("bk/" + e.path().filename().string());
    return out;
}

struct SameCase {
    const char* name;
    std::vector<Ctl> ctls;
    std::vector<std::string> roms;  // starting contents, empty: erased
    std::vector<std::string> args;  // after --json; fw.bin is the image
    std::string image;
};

std::vector<SameCase> same_cases() {
    const std::string img607 = image(0, kOld, 64 * K);
    const std::string img708 = image(1, kV708, 128 * K);
    const std::string old = image(0, kV2, 64 * K, 7) + std::string(64 * K, '\x11');
    std::string written = std::string(128 * K, '\xff');
    written.replace(0, img607.size(), img607);
    written.replace(img607.size(), img607.size(), img607);
    std::string differs = written;
    differs[0x1234] = static_cast<char>(differs[0x1234] ^ 0x40);
    const std::vector<Ctl> four = {ctl("03:00.0", 0x6070, 128 * K), ctl("04:00.0", 0x6071, 128 * K),
                                   ctl("81:00.0", 0x6070, 512 * K, "", "c2 20 13"), ctl("0b:00.2", 0x6072, 128 * K)};
    return {
        {"UpdateWithBackups", four, {old, "", old, ""}, {"update", "fw.bin", "--yes", "--backup-dir", "bk"}, img607},
        {"UpdateNoBackup708", {ctl("05:00.0", 0x7080, 128 * K), ctl("06:00.0", 0x708C, 128 * K),
                               ctl("07:00.0", 0x7080, 128 * K)},
         {}, {"update", "fw.bin", "--yes", "--no-backup"}, img708},
        {"UpdateMixedOutcomes", {ctl("01:00.0", 0x7080, 128 * K), ctl("02:00.0", 0x7080, 128 * K, "chip_byte = 0x53\n"),
                                 ctl("03:00.0", 0x708C, 64 * K, "", "c2 20 10"),
                                 ctl("04:00.0", 0x7080, 128 * K, "", "12 34 56"), ctl("05:00.0", 0x6070, 128 * K)},
         {}, {"update", "fw.bin", "--yes", "--backup-dir", "bk"}, img708},
        {"UpdateSomeCurrent", four, {written, old, written, ""}, {"update", "fw.bin", "--yes", "--no-backup"}, img607},
        {"DryRun", four, {written, old}, {"update", "fw.bin", "--dry-run"}, img607},
        {"Verify", four, {written, differs, old, written}, {"verify", "fw.bin"}, img607},
        {"Backup", four, {old, written, old, differs}, {"backup", "-o", "bk"}, img607},
    };
}

}  // namespace

TEST(Kvx9306Jobs, SameResultsAsOneHostAfterTheOther) {
    for (const SameCase& c : same_cases()) {
        for (const std::vector<std::string>& jobs :
             {std::vector<std::string>{}, std::vector<std::string>{"--jobs", "2"},
              std::vector<std::string>{"--jobs", "16"}}) {
            SCOPED_TRACE(std::string(c.name) + (jobs.empty() ? " default" : " --jobs " + jobs[1]));
            Rig serial(c.ctls), parallel(c.ctls);
            for (const Rig* rig : {&serial, &parallel}) {
                rig->dir.write("fw.bin", c.image);
                for (size_t i = 0; i < c.roms.size(); ++i)
                    if (!c.roms[i].empty()) rig->set_rom(i, c.roms[i]);
            }
            std::vector<std::string> one = {"--json"}, many = {"--json"};
            one.insert(one.end(), c.args.begin(), c.args.end());
            many.insert(many.end(), c.args.begin(), c.args.end());
            one.insert(one.end(), {"--jobs", "1"});
            many.insert(many.end(), jobs.begin(), jobs.end());
            RunResult a = serial.companion(one), b = parallel.companion(many);
            EXPECT_EQ(b.status, a.status) << b.err;
            EXPECT_EQ(normalised(parallel, b.out), normalised(serial, a.out));
            for (size_t i = 0; i < c.ctls.size(); ++i) EXPECT_TRUE(parallel.rom(i) == serial.rom(i)) << "ROM " << i;
            EXPECT_EQ(backups(parallel), backups(serial));
            EXPECT_EQ(per_host(parallel.trace()), per_host(serial.trace())) << "each host's requests, in order";
        }
    }
}

TEST(Kvx9306Jobs, ByDefaultAFailingFirstHostStopsTheRunBeforeAnyOtherIsTouched) {
    // The first host never finishes its erase: it fails after the mailbox's
    // time limit, and the others are not written.
    Rig rig({ctl("03:00.0", 0x6070, 128 * K, "fault_hang = ERASE_SPI_SECTOR:1\n"), ctl("04:00.0", 0x6070, 128 * K),
             ctl("05:00.0", 0x6070, 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup", "--full"});
    EXPECT_EQ(r.status, 1);
    json d = json::parse(r.out);
    EXPECT_EQ(d["hosts"][0]["result"], "failed");
    EXPECT_EQ(d["hosts"][1]["reason"], "not written: an earlier host failed");
    EXPECT_EQ(d["hosts"][2]["reason"], "not written: an earlier host failed");
    EXPECT_EQ(rig.trace().find("04:00.0 ERASE_SPI_SECTOR"), std::string::npos);
    EXPECT_EQ(rig.trace().find("05:00.0 ERASE_SPI_SECTOR"), std::string::npos);
    EXPECT_EQ(rig.rom(1), std::string(128 * K, '\xff'));
}

TEST(Kvx9306Jobs, AHangingHostFailsAloneWhileTheOthersFinish) {
    Rig rig({ctl("03:00.0", 0x6070, 128 * K), ctl("04:00.0", 0x6070, 128 * K, "fault_hang = LOOP:40\n"),
             ctl("05:00.0", 0x6070, 128 * K)});
    const std::string img = image(0, kOld, 4 * K);
    rig.dir.write("fw.bin", img);
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup", "--jobs", "3"});
    EXPECT_EQ(r.status, 1);
    json d = json::parse(r.out);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][1]["result"], "failed");
    EXPECT_EQ(d["hosts"][1]["device"], "0000:04:00.0");
    EXPECT_NE(d["hosts"][1]["reason"].get<std::string>().find("update failed"), std::string::npos) << d["hosts"][1];
    EXPECT_EQ(d["hosts"][2]["result"], "updated");
    EXPECT_EQ(d["errors"].size(), 1u);
    EXPECT_EQ(d["errors"][0]["device"], "0000:04:00.0");
    EXPECT_EQ(rig.rom(0).substr(0, img.size()), img);
    EXPECT_EQ(rig.rom(2).substr(0, img.size()), img);
}

TEST(Kvx9306Jobs, AHeldSignalLetsEveryRunningHostFinishAndStartsNoOther) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
    Rig rig({ctl("03:00.0", 0x6070, 128 * K), ctl("04:00.0", 0x6070, 128 * K), ctl("05:00.0", 0x6070, 128 * K)});
    const std::string img = image(0, kOld, 4 * K);
    rig.dir.write("fw.bin", img);
    std::atomic<pid_t> pid{0};
    testsupport::TraceWatch watch(rig.dir.file("trace.fifo"), "ERASE_SPI_SECTOR", [&] {
        while (pid.load() == 0) ::usleep(100);
        ::kill(pid.load(), SIGTERM);
    });
    watch.start();
    RunResult r = testsupport::run_watched(
        "kvx9306", {"--json", "update", "fw.bin", "--yes", "--no-backup", "--full", "--jobs", "2"}, rig.dir.path(),
        {{"KVX_SIM", rig.dir.file("machine.ini")}, {"KVX_SIM_TRACE", rig.dir.file("trace.fifo")}},
        [&](pid_t p) { pid = p; });
    watch.finish();
    ASSERT_TRUE(watch.acted());
    EXPECT_EQ(r.status, 128 + SIGTERM);
    json d = json::parse(r.out);
    // Whatever had begun its ROM change finished it; the third host never began.
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string result = d["hosts"][i]["result"];
        if (result == "updated") EXPECT_EQ(rig.rom(i).substr(0, img.size()), img);
        else EXPECT_EQ(rig.rom(i), std::string(128 * K, '\xff'));
    }
    EXPECT_EQ(d["hosts"][2]["result"], "skipped");
    EXPECT_EQ(d["hosts"][2]["reason"], "not written: the run was interrupted by SIGTERM");
    EXPECT_EQ(rig.rom(2), std::string(128 * K, '\xff'));
    EXPECT_EQ(watch.trace().find("05:00.0 ERASE_SPI_SECTOR"), std::string::npos);
}

TEST(Kvx9306Jobs, LogKeepsEachHostsTextTogether) {
    // Alike hosts write alike text: one host after the other or several at
    // once, the log is the same when each host's text stays in one piece.
    const std::vector<Ctl> ctls = {ctl("03:00.0", 0x6070, 128 * K), ctl("04:00.0", 0x6070, 128 * K),
                                   ctl("05:00.0", 0x6070, 128 * K)};
    Rig serial(ctls), parallel(ctls);
    for (const Rig* rig : {&serial, &parallel}) rig->dir.write("fw.bin", image(0, kOld, 4 * K));
    ASSERT_EQ(serial.companion({"--log", "log.txt", "update", "fw.bin", "--yes", "--no-backup", "--full", "--jobs", "1"}).status, 0);
    ASSERT_EQ(parallel.companion({"--log", "log.txt", "update", "fw.bin", "--yes", "--no-backup", "--full", "--jobs", "3"}).status, 0);
    const std::string log = parallel.dir.read("log.txt");
    EXPECT_GT(log.size(), 1000u);
    EXPECT_TRUE(log == serial.dir.read("log.txt"));
}

TEST(Kvx9306Jobs, RefusedValues) {
    Rig rig({ctl("03:00.0", 0x6070, 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    for (const std::string v : {"0", "-1", "abc", "", "2x", "1.5", "99999999999"}) {
        SCOPED_TRACE(v);
        RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes", "--jobs=" + v});
        EXPECT_EQ(r.status, 2);
        json d = json::parse(r.out);
        ASSERT_EQ(d["errors"].size(), 1u);
        EXPECT_NE(d["errors"][0]["message"].get<std::string>().find("--jobs"), std::string::npos) << d;
        EXPECT_EQ(rig.trace(), "") << "nothing touched";
    }
    RunResult text = rig.companion({"verify", "fw.bin", "--jobs", "0"});
    EXPECT_EQ(text.status, 2);
    EXPECT_NE(text.err.find("--jobs 0: not a number of hosts"), std::string::npos) << text.err;
    EXPECT_EQ(rig.companion({"--json", "backup", "-o", "bk", "--jobs", "-3"}).status, 2);
}

TEST(Kvx9306Jobs, OneProgressLinePerHostOnATerminalWholeLinesOnAPipe) {
    Rig rig({ctl("03:00.0", 0x6070, 128 * K), ctl("04:00.0", 0x6070, 128 * K), ctl("05:00.0", 0x6070, 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    RunResult pipe = rig.companion({"update", "fw.bin", "--yes", "--no-backup", "--jobs", "3"});
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.err.find('\r'), std::string::npos) << pipe.err;
    EXPECT_EQ(pipe.err.find('\x1b'), std::string::npos) << pipe.err;

    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) missing: no terminal to test";
    const std::string cmd = "env KVX_SIM=" + rig.dir.file("machine.ini") + " " + testsupport::bin("kvx9306");
    RunResult tty = testsupport::run(
        "/usr/bin/script", {"-qec", cmd + " update --yes --no-backup --force --jobs 3 fw.bin", "/dev/null"},
        rig.dir.path());
    ASSERT_EQ(tty.status, 0) << tty.out;
    // The last redraw of the three lines: back up three lines, then one
    // whole line per host, in address order, each at 100 %.
    const size_t last = tty.out.rfind("\x1b[3A");
    ASSERT_NE(last, std::string::npos) << tty.out;
    std::istringstream frame(tty.out.substr(last + 4));
    for (const char* device : {"0000:03:00.0", "0000:04:00.0", "0000:05:00.0"}) {
        std::string line;
        ASSERT_TRUE(std::getline(frame, line));
        EXPECT_EQ(line.rfind(std::string("\r\x1b[2K") + device + " ", 0), 0u) << line;
        EXPECT_NE(line.find("] 100%"), std::string::npos) << line;
        EXPECT_EQ(line.find("0000:", 12), std::string::npos) << "one host per line: " << line;
    }
}

TEST(Kvx9306Jobs, WaitingOutTheBusyPartKeepsTheRequests) {
    // kvx9306 update --full writes with the same routines as /U and waits out each erase
    // and programming step before its first poll: from the first erase to
    // the closing reset, the requests are the same.
    Rig fwdl({ctl("05:00.0", 0x7080, 128 * K)}), kvx({ctl("05:00.0", 0x7080, 128 * K)});
    const std::string img = image(1, kV708, 128 * K);
    fwdl.dir.write("fw.bin", img);
    kvx.dir.write("fw.bin", img);
    RunResult u = testsupport::run("KVX9306FWDL", {"/U", "fw.bin"}, fwdl.dir.path(),
                                   {{"KVX_SIM", fwdl.dir.file("machine.ini")}, {"KVX_SIM_TRACE", fwdl.dir.file("trace")}});
    ASSERT_EQ(u.status, 0) << u.out;
    ASSERT_EQ(kvx.companion({"update", "fw.bin", "--yes", "--full", "--no-backup"}).status, 0);
    auto writing = [](const std::string& trace) {
        std::vector<std::string> lines = per_host(trace)["05:00.0"];
        auto first = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.find("ERASE_SPI_SECTOR") != std::string::npos; });
        auto last = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
                        return l.find("WRITE_MEMORY") != std::string::npos;
                    }).base();
        return first < last ? std::vector<std::string>(first, last) : std::vector<std::string>{};
    };
    const std::vector<std::string> a = writing(fwdl.trace());
    // kvx9306's own status reads after a status write's margin (the part
    // done before the next instruction) aside.
    std::vector<std::string> b;
    for (const std::string& l : writing(kvx.trace())) {
        if (l.find("READ_MEMORY space=0x20 len=1 addr=0x00000000 d0=0x00000005") == std::string::npos) {
            b.push_back(l);
            continue;
        }
        EXPECT_TRUE(!b.empty() && b.back().find("SPI_WRITE_STATUS") != std::string::npos)
            << "a status read only after a status write: " << l;
    }
    EXPECT_GT(a.size(), 32000u);
    EXPECT_TRUE(a == b) << "the same requests from the first erase to the reset";
    EXPECT_TRUE(fwdl.rom(0) == img);
    EXPECT_TRUE(kvx.rom(0) == img);
}
