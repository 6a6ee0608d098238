// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 station on a simulated jig of ten cards: one record per unit,
// JUnit read by junitparser, every OCP line held to the published schema,
// the yield counters judged by promtool; a card that fails for good, one
// that passes at its second attempt, an empty slot; refused input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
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

using testsupport::shell;

// Ten 607 cards with 128 KB parts on buses 0x10 to 0x19; `faults` by index.
std::vector<Ctl> jig(const std::map<int, std::string>& faults = {}, int slots = 10) {
    std::vector<Ctl> c;
    for (int i = 0; i < slots; ++i) {
        Ctl k;
        char bdf[16];
        // Bus numbers are hexadecimal and count from 0x10, so index 4 becomes "14:00.0" and index
        // 9 "19:00.0". The tests use this to get from a card's index to its slot address.
        std::snprintf(bdf, sizeof bdf, "%02x:00.0", 0x10 + i);
        k.bdf = bdf;
        k.flash_id = "c2 20 11";
        k.flash_size = 0x20000;
        // Cards with no entry in the map keep the default `extra`. The newline ends the fault's
        // line, so callers pass the bare setting.
        if (faults.count(i)) k.extra = faults.at(i) + "\n";
        c.push_back(k);
    }
    return c;
}

// A bench whose directory already holds the two input files the tests name: fw.bin, and
// serials.txt with one "address serial" line per card. Serials follow the index, so card 4 at
// 14:00.0 is SN1004. `pad` goes to the image builder; tests with smaller parts or traced runs pass
// a smaller one.
struct Jig : fwmachine::Bench {
    explicit Jig(std::vector<Ctl> c, uint32_t pad = 0x10000) : Bench(std::move(c)) {
        dir.write("fw.bin", testsupport::image(0, testsupport::kNew, pad));
        std::string serials;
        for (size_t i = 0; i < ctls.size(); ++i) serials += ctls[i].bdf + " SN" + std::to_string(1000 + i) + "\n";
        dir.write("serials.txt", serials);
    }
    // Runs the station with the usual records folder, station id and operator, and no screen.
    // Tests that need another environment, another operator or a drawn screen call companion()
    // themselves.
    RunResult station(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"station", "fw.bin", "--records", dir.file("rec"), "--station-id", "line1",
                                         "--operator", "ana", "--no-screen"};
        args.insert(args.end(), extra.begin(), extra.end());
        return companion(args, {{"KVX_SIM_TRACE", ""}});
    }
    // Names of the regular files in rec, sorted because a directory is listed in no fixed order.
    // The folder must exist, as directory_iterator throws otherwise; callers that expect none test
    // for it first.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.file("rec")))
            if (e.is_regular_file()) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Finds a record by the start of its file name, which is the serial or, without one, the slot
    // address. Include the trailing underscore, or "SN100" would match SN1000 and SN1001 alike.
    // When nothing matches the result is a JSON null, hence the is_object() assertions in the
    // callers.
    json record(const std::string& prefix) const {
        for (const std::string& name : records())
            if (name.rfind(prefix, 0) == 0) return json::parse(dir.read("rec/" + name));
        return nullptr;
    }
};

// Command prefix for the Python reader script; callers append "junit" or "ocp" and the files to
// judge.
std::string readers() { return "/usr/bin/python3 " + testsupport::source_path("tests/e2e/station_readers.py"); }

// Tries the import with the same interpreter that readers() uses, so a yes here holds for the
// script as well.
bool python_has(const char* module) {
    int st = 0;
    shell("/usr/bin/python3 -c 'import " + std::string(module) + "'", &st);
    return st == 0;
}

// Ten cards and eleven expected slots: card 4 stays faulty through both attempts, and slot 11 has
// no card. One run is then checked through its records, JUnit file, OCP output and counters.
TEST(Station, TenSlotsOneFailingCardOneEmptySlot) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig({{4, "fault_corrupt_program = 1000"}}));
    ::mkdir(j.dir.file("ocp").c_str(), 0700);
    const RunResult r = j.station({"--slots", "11", "--serials", "serials.txt", "--junit", j.dir.file("run.xml"),
                                   "--ocp", j.dir.file("ocp"), "--jobs", "10"});
    // Status 1 means the run went through but some unit failed; refused input gives 2 instead, as
    // BadInputIsRefusedBeforeAnyWrite shows.
    EXPECT_EQ(r.status, 1) << r.err;

    // nine PASS, the faulty card FAIL after its retry, the empty slot FAIL
    const auto names = j.records();
    int pass = 0, fail = 0;
    for (const std::string& n : names) {
        if (n == "backups") continue;
        // The first part allows no colon or dot, so a record named by slot address would not
        // match. Here each card has a serial, and the empty slot is called missing-11.
        EXPECT_TRUE(std::regex_match(n, std::regex("[A-Za-z0-9-]+_[0-9]{8}T[0-9]{6}\\.[0-9]{3}Z_(PASS|FAIL)\\.json")))
            << n;
        pass += n.find("_PASS.json") != std::string::npos;
        fail += n.find("_FAIL.json") != std::string::npos;
    }
    // Ten cards less the faulty one pass; the failures are SN1004 and the empty slot.
    EXPECT_EQ(pass, 9);
    EXPECT_EQ(fail, 2);
    const json bad = j.record("SN1004_");
    ASSERT_TRUE(bad.is_object());
    EXPECT_EQ(bad["outcome"], "FAIL");
    // No --retries is given, so this also fixes the default: one retry after the first attempt.
    EXPECT_EQ(bad["attempts"], 2);
    EXPECT_EQ(bad["slot"], "0000:14:00.0");
    EXPECT_EQ(bad["station_id"], "line1");
    EXPECT_EQ(bad["operator"], "ana");
    const json missing = j.record("missing-11_");
    ASSERT_TRUE(missing.is_object());
    EXPECT_NE(missing["outcome_details"].get<std::string>().find("missing"), std::string::npos);
    const json good = j.record("SN1000_");
    ASSERT_TRUE(good.is_object());
    EXPECT_EQ(good["outcome"], "PASS");
    EXPECT_EQ(good["attempts"], 1);
    std::vector<std::string> phases;
    for (const auto& p : good["phases"]) phases.push_back(p["name"]);
    // The order matters to other tests too, which reach phases by position: 2 is update and 4 is
    // check.
    EXPECT_EQ(phases, (std::vector<std::string>{"identify", "backup", "update", "verify", "check"}));
    EXPECT_EQ(good["phases"][4]["measurements"]["firmware_version"], "190301_01_02_04");
    EXPECT_EQ(good["image"]["version"], "190301_01_02_04");
    // The good cards hold the image.
    EXPECT_EQ(j.rom(0).substr(0, 0x10000), j.dir.read("fw.bin").substr(0, 0x10000));

    // A missing junitparser fails this test, while a missing jsonschema or promtool only leaves
    // its own step out.
    if (python_has("junitparser")) {
        int st = 0;
        const std::string out = shell(readers() + " junit " + j.dir.file("run.xml"), &st);
        EXPECT_EQ(st, 0) << out;
        // The first two numbers are 11 units and 2 failures; the empty slot counts in both.
        EXPECT_NE(out.find("kvx9306 station 11 2 0"), std::string::npos) << out;
        EXPECT_NE(out.find("line1 SN1004 Failure"), std::string::npos) << out;
        EXPECT_NE(out.find("line1 SN1000 passed"), std::string::npos) << out;
    } else {
        ADD_FAILURE() << "python3-junitparser is not installed (make deps)";
    }
    if (python_has("jsonschema")) {
        int st = 0;
        const std::string out = shell(readers() + " ocp " + testsupport::source_path("tests/fixtures/ocp-output-schema") +
                                          " " + j.dir.file("ocp") + "/*.jsonl",
                                      &st);
        EXPECT_EQ(st, 0) << out;
        // The leading space keeps a count such as "10 errors" from matching.
        EXPECT_NE(out.find(" 0 errors"), std::string::npos) << out;
    }
    // A unit's OCP file has the name of its record with .jsonl for .json, so the five characters
    // of ".json" are cut off first. The first name in sorted order is taken as a sample.
    const std::string first = j.dir.read("ocp/" + names[0].substr(0, names[0].size() - 5) + ".jsonl");
    // The first line must carry schema version 2.0 and sequence number 0. The rfind with position
    // 0 only matches at the start of the file.
    EXPECT_EQ(first.rfind("{\"schemaVersion\":{\"major\":2,\"minor\":0},\"sequenceNumber\":0,", 0), 0u) << first;

    // the counters, judged by promtool
    const RunResult m = j.companion({"metrics"}, {{"KVX_SIM_TRACE", ""}});
    // The empty slot counts as a tested unit, so the total is 11 and not 10. The newline in the
    // pattern makes the number end there.
    EXPECT_NE(m.out.find("kvx9306_station_units_tested_total{station=\"line1\"} 11\n"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("kvx9306_station_units_failed_total{station=\"line1\",reason=\"missing\"} 1\n"),
              std::string::npos);
    // The metrics text goes to promtool through a file on its standard input; both a zero status
    // and empty output are required, so a mere remark fails the test too.
    if (!testsupport::which("promtool").empty()) {
        j.dir.write("m.prom", m.out);
        int st = 0;
        const std::string out = shell("promtool check metrics <" + j.dir.file("m.prom"), &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_EQ(out, "");
    }
}

// The fault is used up within the first attempt's reach, so the retry passes and the run ends with
// status 0. The second bench shows that the retry is what saved the card.
TEST(Station, ATransientFaultPassesAtTheSecondAttempt) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig({{2, "fault_corrupt_program = 8"}}));
    const RunResult r = j.station({"--slots", "10", "--serials", "serials.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json rec = j.record("SN1002_");
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["outcome"], "PASS");
    EXPECT_EQ(rec["attempts"], 2);
    // Phase 2 is update: the repeat is counted on the phase that failed as well as on the whole
    // record.
    EXPECT_EQ(rec["phases"][2]["attempts"], 2);
    const RunResult m = j.companion({"metrics"}, {{"KVX_SIM_TRACE", ""}});
    // Nine of ten cards passed at once, so the first-pass yield is 0.9 although all ten passed in
    // the end.
    EXPECT_NE(m.out.find("kvx9306_station_first_pass_yield_ratio{station=\"line1\"} 0.9"), std::string::npos)
        << m.out;
    EXPECT_NE(m.out.find("kvx9306_station_retries_total{station=\"line1\"} 1\n"), std::string::npos);
    // No retries: the same card fails.
    Jig k(jig({{2, "fault_corrupt_program = 8"}}));
    // A new bench has the fault in full again. No serials are given here, so the record is found
    // by address: index 2 is bus 0x12.
    const RunResult once = k.station({"--retries", "0"});
    EXPECT_EQ(once.status, 1);
    // Indexing a null result gives another null, so a missing record shows up as a failed
    // comparison.
    EXPECT_EQ(k.record("0000:12:00.0_")["outcome"], "FAIL");
}

TEST(Station, SubsystemIdsOtherThanExpectedFailTheCheckWithoutARetry) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig({}, 2));
    // Three retries are allowed, yet the record must show one attempt: a wrong subsystem ID is a
    // finding about the card that writing again would not change.
    const RunResult r = j.station({"--expect-subsys", "1234:5678", "--retries", "3"});
    EXPECT_EQ(r.status, 1) << r.err;
    const json rec = j.record("0000:10:00.0_");
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["outcome"], "FAIL");
    EXPECT_EQ(rec["attempts"], 1);
    EXPECT_EQ(rec["phases"][4]["name"], "check");
    // The half before the colon of --expect-subsys is the vendor; the record holds it with a 0x
    // prefix.
    EXPECT_EQ(rec["phases"][4]["measurements"]["subsystem_vendor_expected"], "0x1234");
    EXPECT_NE(rec["outcome_details"].get<std::string>().find("check: subsystem"), std::string::npos) << rec;
}

// Each case must end with status 2, say why on standard error, and leave the first card's flash
// and the records as they were.
TEST(Station, BadInputIsRefusedBeforeAnyWrite) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    struct Case {
        std::vector<std::string> args;
        std::string serials;  // serials.txt
        // Text that must appear on standard error, so that a case refused for some other reason
        // does not count.
        std::string says;
    };
    // The limits are tried just past the edge: 65 characters against 64, and 9 slots against ten
    // cards. Bus 0x30 lies outside the jig's 0x10 to 0x19. The two serials.txt lines name one
    // slot, with and without the domain 0000. The "SN\xff" literal is split because a hex escape
    // would otherwise take the following 1 as another digit.
    const std::vector<Case> cases = {
        {{"--serial", "10:00.0=SN/1"}, "", "path separator"},
        {{"--serial", "10:00.0=" + std::string(65, 'A')}, "", "more than 64"},
        {{"--serial", "10:00.0=A\tB"}, "", "control character"},
        {{"--serial", "10:00.0=SN\xff" "1"}, "", "not UTF-8"},
        {{"--serials", "serials.txt"}, "10:00.0 A\n0000:10:00.0 B\n", "named twice"},
        {{"--serial", "30:00.0=X"}, "", "is not a controller"},
        {{"--slots", "9"}, "", "9 slots expected"},
        {{"--slots", "zero"}, "", "not a number of slots"},
        {{"--expect-subsys", "12"}, "", "not SVID:SSID"},
    };
    for (const Case& c : cases) {
        // A new bench for each case, so nothing a previous run left behind can hide a write or a
        // record.
        Jig j(jig());
        // Only a case with its own list replaces the file that Jig wrote.
        if (!c.serials.empty()) j.dir.write("serials.txt", c.serials);
        const std::string before = j.rom(0);
        const RunResult r = j.station(c.args);
        EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(j.rom(0), before) << c.says;
        // The folder may exist with nothing but "backups" in it. exists() has to come first, since
        // records() throws on a missing folder.
        EXPECT_FALSE(j.dir.exists("rec") && !j.records().empty() && j.records() != std::vector<std::string>{"backups"})
            << c.says;
    }
    // The names every record carries must be text.
    for (const char* arg : {"--operator=ana\xff", "--station-id=line\xff"}) {
        Jig j(jig({}, 1));
        const std::string before = j.rom(0);
        // Called directly because station() already passes --operator and --station-id, and this
        // run must carry only the one under test.
        const RunResult r =
            j.companion({"station", "fw.bin", "--records", j.dir.file("rec"), "--no-screen", arg}, {{"KVX_SIM_TRACE", ""}});
        EXPECT_EQ(r.status, 2) << arg << ": " << r.err;
        EXPECT_NE(r.err.find("not UTF-8"), std::string::npos) << r.err;
        EXPECT_EQ(j.rom(0), before);
        EXPECT_FALSE(j.dir.exists("rec"));
    }
}

// A file name is bytes: one that is not UTF-8 costs no record, and leaves
// the JUnit file one that a JUnit reader takes.
TEST(Station, AnImageNamedInBytesThatAreNotTextKeepsItsRecords) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig({}, 1));
    // The same image under a second name that holds the byte 0xff, which occurs nowhere in valid
    // UTF-8.
    j.dir.write("fw\xff.bin", j.dir.read("fw.bin"));
    ::mkdir(j.dir.file("ocp").c_str(), 0700);
    const RunResult named = j.companion({"station", "fw\xff.bin", "--records", j.dir.file("rec2"), "--no-screen", "--ocp",
                                         j.dir.file("ocp"), "--junit", j.dir.file("run.xml")},
                                        {{"KVX_SIM_TRACE", ""}});
    const std::string xml = j.dir.read("run.xml");
    // EF BF BD is U+FFFD, the replacement character: the bad byte becomes one visible mark and the
    // rest of the name stays readable.
    EXPECT_NE(xml.find("fw\xef\xbf\xbd.bin"), std::string::npos) << xml;
    // One raw 0xff left in the file would make it invalid as UTF-8 text, and an XML parser would
    // reject it.
    EXPECT_EQ(xml.find('\xff'), std::string::npos);
    if (python_has("junitparser")) {
        int st = 0;
        const std::string out = shell(readers() + " junit " + j.dir.file("run.xml"), &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find("kvx9306 station 1 0 0"), std::string::npos) << out;
    }
    EXPECT_EQ(named.status, 0) << named.err;
    // The bench has one card, so the one regular file in the folder is its record and the loop
    // needs no choice.
    std::string name;
    for (const auto& e : std::filesystem::directory_iterator(j.dir.file("rec2")))
        if (e.is_regular_file()) name = e.path().filename().string();
    ASSERT_FALSE(name.empty());
    // The parser rejects invalid UTF-8, so parsing the record already proves that the raw byte did
    // not get into it.
    const json rec = json::parse(j.dir.read("rec2/" + name));
    EXPECT_EQ(rec["image"]["file"], "fw\xef\xbf\xbd.bin");
    EXPECT_EQ(rec["outcome"], "PASS");
}

// A station writes images as update does: an image the blocked lists name
// is refused before any card is touched.
TEST(Station, ABlockedImageIsRefusedBeforeAnyWrite) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig());
    // sha256sum prints 64 hex digits and then the file name; only the digits go into the blocked
    // list.
    const std::string sha = testsupport::run(testsupport::which("sha256sum"), {"fw.bin"}, j.dir.path()).out.substr(0, 64);
    std::filesystem::create_directories(j.dir.file("conf/blocked.d"));
    j.dir.write("conf/blocked.d/recalled.conf", sha + "\n");
    const std::string before = j.rom(0);
    // Called directly because the run needs KVX_CONF_DIR, which station() has no way to pass.
    const RunResult r = j.companion({"station", "fw.bin", "--records", j.dir.file("rec"), "--no-screen"},
                                    {{"KVX_SIM_TRACE", ""}, {"KVX_CONF_DIR", j.dir.file("conf")}});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("blocked: fw.bin"), std::string::npos) << r.err;
    EXPECT_EQ(j.rom(0), before);
    // The refusal comes before the records folder is made, so not even an empty one is left.
    EXPECT_FALSE(j.dir.exists("rec"));
}

TEST(Station, ScannedSerialsAndJsonDocument) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig());
    // The barcode scanner's lines, in address order; the last slot has none.
    std::string typed;
    // Nine lines, SCAN0 to SCAN8, for ten cards: the input ends before the last slot gets its
    // serial.
    for (int i = 0; i < 9; ++i) typed += "SCAN" + std::to_string(i) + "\n";
    // The scanner's lines go in as standard input, the last argument, and --json puts the document
    // on standard output.
    const RunResult r = testsupport::run("kvx9306",
                                         {"--json", "station", "fw.bin", "--records", j.dir.file("rec")},
                                         j.dir.path(), {{"KVX_SIM", j.dir.file("machine.ini")}}, typed);
    // A unit without a serial is still tested and does not fail the run.
    EXPECT_EQ(r.status, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["hosts"].size(), 10u);
    // The ninth line belongs to the ninth card, which shows the lines were given out in order
    // without a gap.
    EXPECT_TRUE(j.record("SCAN8_").is_object());
    // With no serial the record takes the address of index 9, bus 0x19, and says that no serial
    // was given.
    const json last = j.record("0000:19:00.0_");
    ASSERT_TRUE(last.is_object());
    EXPECT_EQ(last["serial_given"], false);
}

// Cards of 64 KB, a small image: the trace through the FIFO stays short.
std::vector<Ctl> small_cards(int n) {
    std::vector<Ctl> cards = jig({}, n);
    for (Ctl& c : cards) {
        // The flash id and the size describe the same part and are changed together.
        c.flash_id = "c2 20 10";
        c.flash_size = 0x10000;
    }
    return cards;
}

// The station sent SIGINT when its trace shows the first `request`.
struct Interrupted {
    RunResult r;
    // False when the run ended without showing the request, so no signal was sent. Tests assert
    // this first, as the other results would then say nothing about an interruption.
    bool acted = false;
    std::string trace;
};
Interrupted interrupted_station(const Jig& j, const std::string& request, std::vector<std::string> extra) {
    // Written by the callback that run_watched calls and polled by the watcher's, which may see
    // the request before the pid is stored; it waits for a value other than 0, since kill() with
    // pid 0 would signal the test's own process group. Declared before `watch`, it is destroyed
    // after it, so the callback's reference stays valid.
    std::atomic<pid_t> pid{0};
    testsupport::TraceWatch watch(j.dir.file("trace.fifo"), request, [&] {
        while (pid.load() == 0) ::usleep(100);
        ::kill(pid.load(), SIGINT);
    });
    // The watch starts before the station does, because opening a FIFO for writing waits until
    // something reads it.
    watch.start();
    std::vector<std::string> args = {"station", "fw.bin", "--records", j.dir.file("rec"), "--serials", "serials.txt",
                                     "--no-screen"};
    args.insert(args.end(), extra.begin(), extra.end());
    Interrupted out;
    out.r = testsupport::run_watched(
        "kvx9306", args, j.dir.path(),
        {{"KVX_SIM", j.dir.file("machine.ini")}, {"KVX_SIM_TRACE", j.dir.file("trace.fifo")}},
        [&](pid_t p) { pid = p; });
    // Finish the watch first; only then are its acted() and trace() results complete.
    watch.finish();
    out.acted = watch.acted();
    out.trace = watch.trace();
    return out;
}

// Two workers and four cards, stopped at the first START. Cards 0 and 1 may be in hand at that
// moment, cards 2 and 3 cannot be.
TEST(Station, CtrlCFinishesTheWriteAndWritesEveryRecord) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(small_cards(4), 0x2000);
    const Interrupted run = interrupted_station(j, "START", {"--jobs", "2"});
    const RunResult& r = run.r;
    ASSERT_TRUE(run.acted);
    // An end by a signal is reported as 128 plus its number, so 130 for SIGINT, which is 2 on
    // Linux.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    int aborted = 0, records = 0;
    for (const std::string& n : j.records()) {
        if (n == "backups") continue;
        ++records;
        aborted += n.find("_ABORTED.json") != std::string::npos;
        // A card whose write was completed still counts as aborted, because its verify and check
        // did not run.
        EXPECT_EQ(n.find("_PASS.json"), std::string::npos) << n << ": passed without its verify and check";
    }
    EXPECT_EQ(records, 4);
    EXPECT_EQ(aborted, 4);
    // A card being written when the signal came was written whole (one or
    // both of the first two, as the workers had begun); the others were not
    // touched.
    const std::string image = j.dir.read("fw.bin");
    int whole = 0;
    for (size_t i = 0; i < 4; ++i) {
        const std::string rom = j.rom(i);
        // The image is shorter than the part, so only the start of the flash is compared with it.
        const bool written = rom.substr(0, image.size()) == image;
        whole += written;
        if (!written) {
            // Erased flash reads 0xff throughout. A card without the whole image has to be in that
            // state; anything else is a write cut short.
            EXPECT_EQ(rom, std::string(rom.size(), '\xff')) << "card " << i << " was half written";
        }
        if (i >= 2) {
            EXPECT_FALSE(written) << "card " << i << " was started after the signal";
        }
    }
    // The signal was sent on a START request, so at least that card was being written and has to
    // be complete.
    EXPECT_GE(whole, 1);
    EXPECT_EQ(j.record("SN1003_")["outcome_details"], "not finished: the run was interrupted by SIGINT");
}

// A signal before any write (here at the first card's first request, while
// it is identified and backed up): nothing is written, and still every unit
// has its record, aborted, before the station ends by the signal.
TEST(Station, CtrlCBeforeAnyWriteStillWritesEveryRecord) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(small_cards(3), 0x2000);
    // One job, and a request that comes up while the first card is still being read, so the signal
    // arrives before any programming.
    const Interrupted run =
        interrupted_station(j, "READ_MEMORY", {"--jobs", "1", "--junit", j.dir.file("junit.xml")});
    const RunResult& r = run.r;
    ASSERT_TRUE(run.acted);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    std::vector<std::string> names;
    for (const std::string& n : j.records())
        if (n != "backups") names.push_back(n);
    // The number must be right first, or a missing record would slip through the loop below.
    ASSERT_EQ(names.size(), 3u) << r.err;
    for (const std::string& n : names) EXPECT_NE(n.find("_ABORTED.json"), std::string::npos) << n;
    for (const char* serial : {"SN1000_", "SN1001_", "SN1002_"})
        EXPECT_EQ(j.record(serial)["outcome_details"], "not finished: the run was interrupted by SIGINT") << serial;
    EXPECT_NE(j.dir.read("junit.xml").find("tests=\"3\""), std::string::npos);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(j.rom(i), std::string(0x10000, '\xff')) << "card " << i << " was written";
    // The spaces around the word match it as a field of its own in the trace, not as part of a
    // longer name.
    EXPECT_EQ(run.trace.find(" START "), std::string::npos) << "a programming run began after the signal";
}

// The shift's counters stand at the bottom of the screen while the run goes
// on, counting each unit as it is done (one of two: only before the end).
TEST(Station, TheScreensCountersCountEachUnitAsItIsDone) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig({}, 2));
    // --screen has the screen drawn although the output is captured. With one job the units end
    // one after the other, so a screen with exactly one tested unit has to appear.
    const RunResult r = j.companion({"station", "fw.bin", "--records", j.dir.file("rec"), "--station-id", "line1",
                                     "--serials", "serials.txt", "--screen", "--jobs", "1"},
                                    {{"KVX_SIM_TRACE", ""}, {"NO_COLOR", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t none = r.out.find("Shift: tested 0  passed 0  failed 0");
    const size_t one = r.out.find("Shift: tested 1  passed 1  failed 0  first-pass yield 100.0 %");
    const size_t two = r.out.find("Shift: tested 2  passed 2  failed 0  first-pass yield 100.0 %");
    EXPECT_NE(none, std::string::npos) << r.out;
    EXPECT_NE(one, std::string::npos);
    EXPECT_NE(two, std::string::npos);
    // These are offsets of first appearance in the output, so the comparison shows that the
    // counters were drawn in the order 0, 1, 2.
    EXPECT_LT(none, one);
    EXPECT_LT(one, two);
}

// The lines of the last screen drawn in `capture` (the pane with its history).
std::vector<std::string> last_screen(const std::string& capture) {
    const size_t at = capture.rfind("kvx9306 station line1");
    std::vector<std::string> lines;
    std::istringstream in(at == std::string::npos ? "" : capture.substr(at));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The station runs in a real 80 by 24 terminal: serials are typed in as prompted, and the final
// screen is read back with its colours.
TEST(Station, TheOperatorsScreenInTmux) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    if (testsupport::which("tmux").empty()) GTEST_SKIP() << "tmux is not installed (make deps)";
    Jig j(jig({{4, "fault_corrupt_program = 1000"}}));
    // A socket in the test's own directory gives a separate tmux server, so kill-server below
    // cannot end the user's sessions.
    const std::string sock = j.dir.file("tmux.sock");
    // The pane's command runs in /bin/sh whatever the user's login shell (a
    // service user's may be nologin).
    const std::string tmux = "SHELL=/bin/sh tmux -S '" + sock + "' -f /dev/null ";
    // NO_COLOR and the trace setting are removed because the pane would inherit them. The dollar
    // sign is escaped for the outer shell, so that the pane's shell expands it to the station's
    // exit status. The sleep keeps the pane open after the station ends, long enough to be
    // captured.
    const std::string cmd = "cd '" + j.dir.path() + "' && env -u NO_COLOR -u KVX_SIM_TRACE KVX_SIM='" +
                            j.dir.file("machine.ini") + "' KVX_LOCK_FILE='" + testsupport::own_lock_file() +
                            "' KVX_RUN_DIR='" + testsupport::own_run_dir() + "' TERM=xterm '" +
                            testsupport::bin("kvx9306") +
                            "' station fw.bin --records rec --station-id line1 --retries 0; echo EXIT=\\$?; sleep 60";
    int st = 0;
    shell(tmux + "new-session -d -x 80 -y 24 \"" + cmd + "\"", &st);
    ASSERT_EQ(st, 0);
    // -p prints the pane, -e keeps the colour sequences, and -S with "-" starts from the oldest
    // line of the history.
    auto capture = [&](const char* from) { return shell(tmux + "capture-pane -p -e -S " + from); };
    // Looks up to 200 times with 50 ms between, about ten seconds, and returns false instead of
    // waiting for good.
    auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 200; ++i) {
            if (capture("-").find(text) != std::string::npos) return true;
            ::usleep(50 * 1000);
        }
        return false;
    };
    // The screen asks for each slot's serial, naming it.
    for (int i = 0; i < 10; ++i) {
        char want[96];
        std::snprintf(want, sizeof want, "Scan the serial number of slot %d (0000:%02x:00.0)", i + 1, 0x10 + i);
        // Keys are sent only once the prompt for that slot is visible, so a serial cannot land in
        // the wrong slot.
        ASSERT_TRUE(wait_for(want)) << capture("-");
        shell(tmux + "send-keys -t 0 'SN" + std::to_string(100 + i) + "' Enter");
    }
    ASSERT_TRUE(wait_for("EXIT=")) << capture("-");
    // The pane is read before the server is stopped, which would take its contents along.
    const std::string all = capture("-");
    shell(tmux + "kill-server");
    EXPECT_NE(all.find("EXIT=1"), std::string::npos);
    const auto screen = last_screen(all);
    ASSERT_GE(screen.size(), 14u) << all;
    // The rows, each slot's verdict, the shift's counters; 24 lines at most.
    size_t shift_line = 0;
    for (size_t k = 0; k < screen.size(); ++k)
        if (screen[k].find("Shift: tested 10  passed 9  failed 1  first-pass yield 90.0 %") != std::string::npos)
            shift_line = k;
    ASSERT_GT(shift_line, 0u) << all;
    EXPECT_LE(shift_line + 1, 24u);
    // Two rows a slot, the verdict in red or green block letters.
    int pass = 0;
    // Below the heading, slot i has rows 1 + 2i and 2 + 2i; for the faulty slot, i = 4, those are
    // rows 9 and 10.
    for (size_t i = 0; i < 10; ++i) {
        const std::string& row = screen[1 + 2 * i];
        EXPECT_NE(row.find("SN" + std::to_string(100 + i)), std::string::npos) << row;
        if (i == 4) {
            EXPECT_NE(row.find("[31m"), std::string::npos) << row;
            EXPECT_NE(row.find("update failed"), std::string::npos) << row;
        } else {
            // Counts a slot only when both of its rows contain green, as the block letters are two
            // rows high.
            pass += row.find("[32m") != std::string::npos && screen[2 + 2 * i].find("[32m") != std::string::npos;
        }
    }
    EXPECT_EQ(pass, 9) << all;
}

TEST(Station, NoColorKeepsTheScreenPlain) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig());
    // LC_ALL and LC_CTYPE are unset because they take precedence over LANG, and the block letters
    // looked for below need the UTF-8 locale.
    const RunResult r = j.companion({"station", "fw.bin", "--records", j.dir.file("rec"), "--station-id", "line1",
                                     "--serials", "serials.txt", "--screen"},
                                    {{"KVX_SIM_TRACE", ""}, {"NO_COLOR", "1"}, {"LANG", "C.UTF-8"},
                                     {"LC_ALL", testsupport::kUnset}, {"LC_CTYPE", testsupport::kUnset}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("█▀▀ █▀█ ▄▄█ ▄▄█"), std::string::npos);  // PASS
    // Colour sequences end in "m" and cursor movements in other letters, so the pattern finds only
    // the former.
    EXPECT_FALSE(std::regex_search(r.out, std::regex("\033\\[[0-9;]*m")));  // no colour (the cursor is placed)
    EXPECT_NE(r.out.find("first-pass yield 100.0 %"), std::string::npos);
}

}  // namespace

namespace {

std::vector<std::string> log_of(const json& record) {
    std::vector<std::string> lines;
    for (const json& l : record["log"]) lines.push_back(l.get<std::string>());
    return lines;
}

// Counts whole lines that are equal to `text`; a line that merely contains it does not count.
long count_of(const std::vector<std::string>& lines, const std::string& text) {
    return std::count(lines.begin(), lines.end(), text);
}

// Four cards written at once: two with 128 KB parts and two with 64 KB
// parts, whose whole writes name their sizes; the second card's first
// write fails its read-back, its second passes.
std::vector<Ctl> mixed_jig() {
    std::vector<Ctl> cards = jig({{1, "fault_corrupt_program = 8"}}, 4);
    for (size_t i = 1; i < cards.size(); i += 2) {
        cards[i].flash_id = "c2 20 10";
        cards[i].flash_size = 0x10000;
    }
    return cards;
}

// With four units written at once, a line could easily end up in another unit's record. The two
// part sizes make such a mix-up visible.
TEST(Station, EachRecordHoldsTheLogLinesOfItsOwnUnit) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(mixed_jig(), 0x8000);
    ::mkdir(j.dir.file("ocp").c_str(), 0700);
    // No --log: the records have the lines all the same.
    const RunResult r = j.station({"--serials", "serials.txt", "--jobs", "4", "--ocp", j.dir.file("ocp")});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 4; ++i) {
        const json rec = j.record("SN100" + std::to_string(i) + "_");
        ASSERT_TRUE(rec.is_object()) << i;
        const std::vector<std::string> lines = log_of(rec);
        const bool small = i % 2 == 1;
        SCOPED_TRACE(rec.dump(1));
        ASSERT_FALSE(lines.empty());
        // its own part's whole write, never the other part's
        EXPECT_EQ(count_of(lines, small ? "program [0] size[8000], retry[0]" : "program [0] size[10000], retry[0]"), 1);
        EXPECT_EQ(count_of(lines, small ? "program [0] size[10000], retry[0]" : "program [0] size[8000], retry[0]"), 0);
        // one reset: its own write's, which passed
        EXPECT_EQ(count_of(lines, "interctl_ResetDev!!"), 1);
        if (i != 1) {
            EXPECT_EQ(lines.front(), "interctl_spirom_writeprotect_enable nEnable=[0], nCtrlByte=[0]");
            EXPECT_EQ(count_of(lines, "write done, retry[0]"), 1);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("read back differs") != std::string::npos; }),
                      0);
            continue;
        }
        // The faulty card: its first attempt's lines, the station's own, then the second attempt's.
        const auto retry = std::find_if(lines.begin(), lines.end(),
                                        [](const std::string& l) { return l.rfind("attempt 1 failed: update failed", 0) == 0; });
        // The lines on both sides of `retry` are read below, so it must be neither the first line
        // nor the last.
        ASSERT_NE(retry, lines.end());
        ASSERT_NE(retry, lines.begin());
        ASSERT_NE(retry + 1, lines.end());
        // Only the part before the retry is counted. The tries within a write are numbered from 0,
        // and this one ends the attempt.
        EXPECT_EQ(std::count(lines.begin(), retry, "read back differs at [0]: 5B, expected 5A, retry[4]"), 1);
        EXPECT_EQ(std::count(lines.begin(), retry, "write failed, retry[4]"), 1);
        EXPECT_EQ(std::count(lines.begin(), retry, "interctl_ResetDev!!"), 0);
        // the error of its first attempt, then the retry
        EXPECT_EQ((retry - 1)->rfind("update failed: Data not match (-6), first difference at 0x00000; finish it with "
                                     "'kvx9306 -d 0000:11:00.0 resume --yes'",
                                     0),
                  0u)
            << *(retry - 1);
        EXPECT_EQ(*(retry + 1), "interctl_spirom_writeprotect_enable nEnable=[0], nCtrlByte=[0]");
        // Exactly one write succeeds in the second attempt; which of its tries that was is left
        // open.
        EXPECT_EQ(std::count_if(retry, lines.end(), [](const std::string& l) { return l.rfind("write done, retry[", 0) == 0; }),
                  1);
        EXPECT_EQ(lines.back(), "interctl_ResetDev!!");

        // In its OCP output the lines are the update step's logs, the station's at their severity.
        std::string ocp;
        for (const auto& e : std::filesystem::directory_iterator(j.dir.file("ocp")))
            if (e.path().filename().string().rfind("SN1001_", 0) == 0) ocp = j.dir.read("ocp/" + e.path().filename().string());
        // A log entry carries only its step's id, so names are collected from the start entries,
        // which come earlier in the file.
        std::map<std::string, std::string> step_names;
        std::vector<std::string> update_logs;
        std::string retry_severity;
        std::istringstream in(ocp);
        for (std::string line; std::getline(in, line);) {
            const json l = json::parse(line);
            if (!l.contains("testStepArtifact")) continue;
            const json& a = l["testStepArtifact"];
            const std::string id = a["testStepId"];
            if (a.contains("testStepStart")) step_names[id] = a["testStepStart"]["name"];
            // An id whose start was not seen yields an empty name here and is skipped like any
            // step other than update.
            if (!a.contains("log") || step_names[id] != "update") continue;
            update_logs.push_back(a["log"]["message"]);
            if (a["log"]["message"].get<std::string>().rfind("attempt 1 failed", 0) == 0) retry_severity = a["log"]["severity"];
        }
        EXPECT_EQ(count_of(update_logs, "read back differs at [0]: 5B, expected 5A, retry[4]"), 1) << ocp;
        EXPECT_EQ(count_of(update_logs, "interctl_ResetDev!!"), 1) << ocp;
        // The station's own remark stands out by its severity;
        // TheLogsLinesAreTheUnitsLinesAllOfThem relies on such lines not being INFO.
        EXPECT_EQ(retry_severity, "WARNING");
    }
    if (python_has("jsonschema")) {
        int st = 0;
        const std::string out = shell(readers() + " ocp " + testsupport::source_path("tests/fixtures/ocp-output-schema") +
                                          " " + j.dir.file("ocp") + "/*.jsonl",
                                      &st);
        EXPECT_EQ(st, 0) << out;
        EXPECT_NE(out.find(" 0 errors"), std::string::npos) << out;
    }
}

// With --log, the log holds what it held before; every line of it is in the
// OCP output of exactly one unit, none lost, none doubled.
TEST(Station, TheLogsLinesAreTheUnitsLinesAllOfThem) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(mixed_jig(), 0x8000);
    ::mkdir(j.dir.file("ocp").c_str(), 0700);
    const RunResult r = j.station({"--serials", "serials.txt", "--jobs", "4", "--ocp", j.dir.file("ocp"), "--log",
                                   j.dir.file("kvx.log")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Multisets, because the same line occurs for several units: a line logged four times must
    // also be kept four times.
    std::multiset<std::string> logged, kept;
    std::istringstream log(j.dir.read("kvx.log"));
    for (std::string line; std::getline(log, line);) {
        // Cuts blanks and carriage returns at both ends and drops empty lines: two spaces, "abc"
        // and a return give a = 2, b = 4 and a length of 3.
        const size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
        if (a != std::string::npos) logged.insert(line.substr(a, b - a + 1));
    }
    // Without this, an empty log and empty OCP output would count as equal.
    ASSERT_GT(logged.size(), 60u);
    // The phase summaries are the station's own INFO lines and do not appear in the log, so they
    // are left out of the comparison.
    const std::regex summary("(identify|backup|update|verify|check): (PASS|FAIL|SKIP) after [0-9]+ attempts?");
    for (const auto& e : std::filesystem::directory_iterator(j.dir.file("ocp"))) {
        std::istringstream in(j.dir.read("ocp/" + e.path().filename().string()));
        for (std::string line; std::getline(in, line);) {
            const json l = json::parse(line);
            // A log entry may belong to a step or to the run as a whole; both places are searched
            // so that no line is overlooked.
            for (const char* kind : {"testStepArtifact", "testRunArtifact"}) {
                if (!l.contains(kind) || !l[kind].contains("log")) continue;
                const json& m = l[kind]["log"];
                if (m["severity"] == "INFO" && !std::regex_match(m["message"].get<std::string>(), summary))
                    kept.insert(m["message"].get<std::string>());
            }
        }
    }
    // Fails in both directions: a lost line is missing from `kept`, a doubled one is there once
    // too often.
    EXPECT_EQ(kept, logged);
}

// The rows of one unit across the screens drawn (each begins at the top
// row): its phase and its bar, in tenths, from the row under its serial.
std::vector<std::pair<std::string, int>> rows_of(const std::string& out, const std::string& serial) {
    std::vector<std::pair<std::string, int>> rows;
    // Matches the serial's row up to its erase-to-end sequence, the cursor move to column 1 of the
    // next row, then the phase and a bar of 20 marks. Excluding the escape character after the
    // serial keeps the match from running on into another unit's rows.
    const std::regex row(serial + "[^\\x1b]*\\x1b\\[K\\x1b\\[[0-9]+;1H +([a-z]+) +\\[([#.]{20})\\]");
    const std::string top = "\033[1;1H";
    size_t at = 0;
    while ((at = out.find(top, at)) != std::string::npos) {
        // The search starts one past the current position, or it would find the same screen start
        // again.
        const size_t end = out.find(top, at + 1);
        const std::string screen = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        std::smatch m;
        // Screens that do not show the unit with a bar add no entry. Two marks make a tenth, so 13
        // of 20 count as 6.
        if (std::regex_search(screen, m, row))
            rows.emplace_back(m[1], static_cast<int>(std::count(m[2].first, m[2].second, '#')) / 2);
        at += 1;
    }
    return rows;
}

TEST(Station, EachUnitsBarFollowsItsDevicesWork) {
    KVX_SKIP_UNLESS_BUILT(testsupport::Part::companion);
    Jig j(jig({}, 2));
    // One at a time: the screens drawn follow the simulated machine's clock alone.
    const RunResult r = j.companion({"station", "fw.bin", "--records", j.dir.file("rec"), "--station-id", "line1",
                                     "--serials", "serials.txt", "--screen", "--jobs", "1"},
                                    {{"KVX_SIM_TRACE", ""}, {"NO_COLOR", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* serial : {"SN1000", "SN1001"}) {
        const auto rows = rows_of(r.out, serial);
        ASSERT_GT(rows.size(), 10u) << r.out;
        std::set<int> between;
        std::vector<std::string> phases;
        for (size_t k = 0; k < rows.size(); ++k) {
            // Across phases too, the bar may stand still but not go back.
            if (k > 0) {
                EXPECT_GE(rows[k].second, rows[k - 1].second) << serial << " at screen " << k;
            }
            // Neither empty nor full: these values show that the bar moved during the work and did
            // not just jump at the end.
            if (rows[k].second > 0 && rows[k].second < 10) between.insert(rows[k].second);
            // Repeats in a row are merged, so backup, backup, write becomes backup, write.
            if (phases.empty() || phases.back() != rows[k].first) phases.push_back(rows[k].first);
        }
        EXPECT_GE(between.size(), 4u) << serial;
        EXPECT_EQ(rows.back(), (std::pair<std::string, int>{"done", 10}));
        // the update's reads, its write, the verify's read, the check, in that order
        std::vector<std::string> want = {"backup", "write", "verify", "check", "done"};
        auto it = phases.begin();
        for (const std::string& w : want) {
            // Each search goes on from the previous find, so the names must appear in this order,
            // though others may stand between them. Once one is missing, the later ones are
            // reported as well.
            it = std::find(it, phases.end(), w);
            EXPECT_NE(it, phases.end()) << serial << ": no " << w << " in order";
        }
    }
}

}  // namespace
