// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 --events: every line is one JSON object of the known fields and
// words, a device's percent never goes down within a phase, its phases come
// in the order of the work, its last line carries the result the JSON
// document gives it; backup, update (ten hosts at once too), verify,
// resume and restore; a file or a descriptor; bad places refused, nothing written.
#include <signal.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/run.h"
#include "tests/support/update_images.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::image;
using testsupport::kNew;
using testsupport::kOld;

std::string controller(const std::string& bdf, const std::string& rom, const std::string& device = "0x6070",
                       const std::string& extra = "") {
    return "[pci " + bdf + "]\nvendor = 0x1e4c\ndevice = " + device +
           "\nflash_id = c2 20 11\nflash_size = 128K\nrom = " + rom + "\n" + extra;
}

// `n` hosts on buses 1 .. n, the last of the other family when `mixed`.
struct Rig {
    TempDir dir;
    std::string machine;
    explicit Rig(int n, bool mixed = false) {
        for (int i = 1; i <= n; ++i) {
            char bdf[16], rom[16];
            std::snprintf(bdf, sizeof bdf, "%02x:00.0", i);
            std::snprintf(rom, sizeof rom, "%02x.rom", i);
            machine += controller(bdf, rom, mixed && i == n ? "0x7080" : "0x6070");
        }
        dir.write("machine.ini", machine);
        dir.write("old.bin", image(kOld, 1));
        dir.write("new.bin", image(kNew, 2));
    }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("kvx9306", args, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    }
    // `line` with kvx9306 as the build has it.
    RunResult shell(std::string line) const {
        line.replace(0, std::string("kvx9306").size(), testsupport::bin("kvx9306"));
        return testsupport::run("/bin/sh", {"-c", line}, dir.path(),
                                {{"KVX_SIM", dir.file("machine.ini")}});
    }
};

const std::vector<std::string> kPhases = {"identify", "backup", "erase", "write", "verify", "health", "rollback"};
const std::set<std::string> kStatuses = {"idle",          "loading",        "device-read",
                                         "device-erase",  "device-write",   "device-verify",
                                         "device-restart", "device-busy",   "waiting-for-auth"};

// Each device's phases in the order they came (repeats of a phase run
// together), after every line was checked; the document's hosts each have
// exactly one last line, with their result.
std::map<std::string, std::vector<std::string>> checked_events(const std::string& text, const json& doc) {
    std::map<std::string, std::vector<std::string>> phases;
    std::map<std::string, json> last;
    std::map<std::string, size_t> count;
    std::istringstream in(text);
    std::string line;
    const std::regex utc("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$");
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        const json e = json::parse(line);  // one whole object a line, or the test fails here
        EXPECT_TRUE(e.is_object());
        EXPECT_TRUE(std::regex_match(e.at("time").get<std::string>(), utc));
        const std::string device = e.at("device");
        const std::string phase = e.at("phase");
        const int percent = e.at("percent");
        EXPECT_NE(std::find(kPhases.begin(), kPhases.end(), phase), kPhases.end());
        EXPECT_EQ(kStatuses.count(e.at("status")), 1u);
        EXPECT_GE(percent, 0);
        EXPECT_LE(percent, 100);
        EXPECT_FALSE(last[device].contains("result")) << "a line after the device's result";
        std::vector<std::string>& seen = phases[device];
        if (seen.empty() || seen.back() != phase)
            seen.push_back(phase);
        else
            EXPECT_GE(percent, last[device].at("percent").get<int>()) << "percent went down within " << phase;
        if (e.contains("result")) {
            EXPECT_EQ(e.at("status"), "idle");
        }
        last[device] = e;
        EXPECT_LE(++count[device], 500u);
    }
    EXPECT_FALSE(text.empty() || text.back() != '\n') << "the last line is whole";
    std::set<std::string> hosts;
    for (const json& h : doc.at("hosts")) {
        const std::string device = h.at("device");
        hosts.insert(device);
        EXPECT_EQ(last.count(device), 1u) << device << " has no events";
        EXPECT_EQ(last[device].value("result", ""), h.at("result").get<std::string>()) << device;
    }
    for (const auto& [device, e] : last) EXPECT_EQ(hosts.count(device), 1u) << device << " is not in the document";
    return phases;
}

using Phases = std::vector<std::string>;

TEST(Kvx9306Events, UpdateOfTwoHostsOneOfTheOtherFamily) {
    Rig rig(2, true);
    RunResult r = rig.run({"--json", "update", "new.bin", "--yes", "--events", "ev.jsonl", "--backup-dir", "."});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = json::parse(r.out);
    auto phases = checked_events(rig.dir.read("ev.jsonl"), doc);
    // An erased part: nothing to erase.
    EXPECT_EQ(phases["0000:01:00.0"], (Phases{"identify", "backup", "write", "verify"}));
    EXPECT_EQ(phases["0000:02:00.0"], (Phases{"identify"}));
    EXPECT_EQ(doc["hosts"][1]["result"], "skipped");
    // The same update again: the host holds the image and is not written.
    RunResult again = rig.run({"--json", "update", "new.bin", "--yes", "--events", "ev.jsonl", "--no-backup"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    phases = checked_events(rig.dir.read("ev.jsonl"), json::parse(again.out));  // the file starts anew
    EXPECT_EQ(phases["0000:01:00.0"], (Phases{"identify"}));
}

// Ten hosts at once: every device's lines in order, each ends updated.
TEST(Kvx9306Events, TenHostsAtOnce) {
    Rig rig(10);
    RunResult r = rig.run({"--json", "update", "new.bin", "--yes", "--jobs", "10", "--no-backup", "--events", "ev"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = json::parse(r.out);
    const auto phases = checked_events(rig.dir.read("ev"), doc);
    ASSERT_EQ(phases.size(), 10u);
    for (const auto& [device, seen] : phases) {
        EXPECT_EQ(seen, (Phases{"identify", "write", "verify"})) << device;
    }
    for (const json& h : doc["hosts"]) EXPECT_EQ(h["result"], "updated");
}

// Each command that reads or writes ROMs, to a file and to a descriptor.
TEST(Kvx9306Events, EveryCommandAndPlace) {
    Rig rig(2);
    ASSERT_EQ(rig.run({"update", "old.bin", "--yes", "--backup-dir", "."}).status, 0);
    std::string backup;
    for (const std::string& n : rig.dir.list())
        if (n.rfind("kvx9306-0000_01_00.0-", 0) == 0 && n.substr(n.size() - 4) == ".bin") backup = n;
    ASSERT_FALSE(backup.empty());
    struct Case {
        const char* name;
        std::string line;  // ends in the options of the events
        Phases first;      // the phases of host 01:00.0
        std::string before = "";  // run first, each time
    };
    const Case cases[] = {
        {"backup", "kvx9306 --json backup -o .", {"identify", "backup"}},
        {"verify", "kvx9306 --json verify new.bin", {"identify", "verify"}},
        {"update", "kvx9306 --json update new.bin --yes --no-backup --force", {"identify", "erase", "write", "verify"}},
        {"restore", "kvx9306 --json -d 01:00.0 restore " + backup + " --yes", {"identify", "erase", "write", "verify"},
         "kvx9306 update new.bin --yes --no-backup --force"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool to_fd : {false, true}) {
            if (!c.before.empty()) {
                ASSERT_EQ(rig.shell(c.before).status, 0);
            }
            RunResult r = rig.shell(c.line + (to_fd ? " --events fd:7 7>ev.fd" : " --events ev.file"));
            EXPECT_LE(r.status, 1) << r.out << r.err;
            const auto phases = checked_events(rig.dir.read(to_fd ? "ev.fd" : "ev.file"), json::parse(r.out));
            EXPECT_EQ(phases.at("0000:01:00.0"), c.first);
        }
    }
}

TEST(Kvx9306Events, ResumeOfACutUpdate) {
    Rig rig(1);
    rig.dir.write("machine.ini", rig.machine + "fault_powercut = 33000\n");
    RunResult cut = rig.run({"update", "new.bin", "--yes", "--backup-dir", ".", "--events", "cut.jsonl"});
    ASSERT_EQ(cut.signal, SIGKILL) << cut.out << cut.err;
    // Cut off by the power, the file holds whole lines, without a result.
    const std::string partial = rig.dir.read("cut.jsonl");
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(partial.back(), '\n');
    EXPECT_EQ(partial.find("\"result\""), std::string::npos);
    rig.dir.write("machine.ini", rig.machine);
    RunResult r = rig.run({"--json", "resume", "--yes", "--events", "ev"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["hosts"][0]["result"], "resumed");
    const auto phases = checked_events(rig.dir.read("ev"), doc);
    EXPECT_EQ(phases.at("0000:01:00.0").back(), "verify");
}

// A place that cannot be written is refused before any device is touched.
TEST(Kvx9306Events, BadPlacesRefused) {
    Rig rig(1);
    const std::string blank = rig.dir.exists("01.rom") ? rig.dir.read("01.rom") : "";
    struct Case {
        std::vector<std::string> events;
        const char* says;
    };
    const Case cases[] = {
        {{"--events", ""}, "--events: a file or fd:N is needed"},
        {{"--events", "fd:x"}, "--events fd:x: not a descriptor number (fd:N)"},
        {{"--events", "fd:97"}, "--events fd:97: not a descriptor open for writing"},
        {{"--events", "no/such/folder/ev"}, "--events no/such/folder/ev: No such file or directory"},
        {{"--events", "fd:1"}, "--events fd:1: standard output carries the JSON document"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"--json", "update", "new.bin", "--yes", "--no-backup"};
        args.insert(args.end(), c.events.begin(), c.events.end());
        RunResult r = rig.run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        const json doc = json::parse(r.out);
        EXPECT_EQ(doc["errors"][0]["message"], c.says);
        EXPECT_EQ(rig.dir.exists("01.rom") ? rig.dir.read("01.rom") : "", blank);
    }
}

// On a terminal the update asks first: its hosts wait for the answer
// (waiting-for-auth) before anything is written; a no ends them skipped.
TEST(Kvx9306Events, TheQuestionIsWaitingForAuth) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) missing: no terminal to test";
    Rig rig(1);
    const std::string cmd = "env KVX_SIM=" + rig.dir.file("machine.ini") + " " + testsupport::bin("kvx9306") +
                            " --json update new.bin --no-backup --events ev";
    for (const char* answer : {"n\n", "y\n"}) {
        SCOPED_TRACE(answer);
        RunResult r = testsupport::run("/usr/bin/script", {"-qec", cmd, "/dev/null"}, rig.dir.path(), {}, answer);
        const std::string text = rig.dir.read("ev");
        const size_t asked = text.find("\"status\":\"waiting-for-auth\"");
        ASSERT_NE(asked, std::string::npos) << text;
        const std::string result = answer[0] == 'y' ? "updated" : "skipped";
        EXPECT_NE(text.find("\"result\":\"" + result + "\""), std::string::npos) << text;
        EXPECT_EQ(text.find("device-write", 0) < asked, false) << "written before the answer";
        EXPECT_EQ(r.status, answer[0] == 'y' ? 0 : 5) << r.out;
    }
}

}  // namespace
