// SPDX-License-Identifier: GPL-2.0-or-later
// fwupd's shapes: list --json --format fwupd read back by libfwupd 2.x's own
// JSON reader (through python3-gi), the history of the writes kept in the
// state folder (bounded, oldest dropped), and the LVFS history report held
// against the LVFS's acceptance rules, its PKCS#7 signature checked by
// openssl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/fw_images.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;

// libfwupd reads each device of the document on stdin and writes it back
// with its own writer (fwupdmgr's), which the test compares with ours key
// by key. libfwupd 2.0's writer gives UpdateState as fwupd's number, its
// reader takes only the name: the number is turned into fwupd's enum here
// (which refuses a number it does not know). The script also checks what
// the document cannot say itself: the device ID is the SHA-1 of fwupd's
// physical ID of the PCI function and every flag is one of fwupd's words.
// Any libfwupd warning is fatal (G_DEBUG).
constexpr const char* kFwupdReader = R"(
import gi, hashlib, json, sys
gi.require_version("Fwupd", "2.0")
gi.require_version("Json", "1.0")
from gi.repository import Fwupd, Json
doc = json.loads(sys.stdin.read())
assert list(doc) == ["Devices"], list(doc)
out = []
for d in doc["Devices"]:
    bdf = d.pop("Bdf")
    p = Json.Parser()
    p.load_from_data(json.dumps(d), -1)
    dev = Fwupd.Device()
    dev.from_json(p.get_root())
    if "UpdateState" in d:
        dev.set_update_state(Fwupd.UpdateState(d["UpdateState"]))
    for word in d["Flags"]:
        flag = Fwupd.Device.flag_from_string(word)
        assert int(flag) not in (0, 0xFFFFFFFF), word  # none or unknown
        assert dev.has_flag(flag), word
    assert dev.get_id() == hashlib.sha1(b"PCI_SLOT_NAME=0000:" + bdf.encode()).hexdigest(), bdf
    b = Json.Builder()
    b.begin_object()
    dev.to_json(b, Fwupd.CodecFlags.TRUSTED)  # as fwupdmgr shows root its devices
    b.end_object()
    g = Json.Generator()
    g.set_root(b.get_root())
    out.append(json.loads(g.to_data()[0]))
print(json.dumps({"fwupd": "%d.%d.%d" % (Fwupd.MAJOR_VERSION, Fwupd.MINOR_VERSION, Fwupd.MICRO_VERSION), "Devices": out}))
)";

// The LVFS's checks of an uploaded report, rule by rule, and the checksum
// found as the LVFS finds a cabinet: its SHA-1 or its SHA-256.
constexpr const char* kLvfsRules = R"(
import hashlib, json, sys
item = json.loads(open(sys.argv[1]).read())
cab = open(sys.argv[2], "rb").read()
for key in ["ReportVersion", "MachineId", "Reports", "Metadata"]:
    assert key in item and item[key] is not None, key
assert item["ReportVersion"] == 2
assert item["ReportType"] == "history"
assert len(item["Reports"]) > 0 and len(item["Metadata"]) > 0
known = {hashlib.sha1(cab).hexdigest(): "sha1", hashlib.sha256(cab).hexdigest(): "sha256"}
for r in item["Reports"]:
    for key in ["Checksum", "UpdateState", "Metadata"]:
        assert key in r and r[key] is not None, key
    assert r["Checksum"] in known, r["Checksum"]
    assert r["Metadata"]["ChecksumSha1"] == hashlib.sha1(cab).hexdigest()
    print(known[r["Checksum"]], r["UpdateState"], r["VersionOld"], r["VersionNew"], r["Plugin"], ",".join(r["Guid"]))
)";

bool have_fwupd_gi() {
    if (::access("/usr/bin/python3", X_OK) != 0) return false;
    RunResult r = testsupport::run("/usr/bin/python3",
                                   {"-c", "import gi; gi.require_version('Fwupd', '2.0'); gi.require_version('Json', '1.0')"}, "");
    return r.status == 0;
}

fwmachine::Ctl ctl(const char* bdf, uint16_t device, const std::string& extra = "") {
    fwmachine::Ctl c;
    c.bdf = bdf;
    c.device = device;
    c.flash_id = "c2 20 11";
    c.flash_size = 0x20000;
    if (device == 0x7080) c.extra = "chip_byte = 0x53\n" + extra;  // the chip the image's version byte 0x70 fits
    return c;
}

// A 708 and a 607 host, and a cabinet of a 708 image; `extra`: the 708's
// further machine-file lines.
struct Rig : fwmachine::Bench {
    explicit Rig(const std::string& extra = "") : Bench({ctl("03:00.0", 0x7080, extra), ctl("04:00.0", 0x6070)}) {
        EXPECT_EQ(tool({"build", "--family", "708", "--version", "210708700200", "--code-size", "4096", "-o", "fw.bin"}).status, 0);
        EXPECT_EQ(tool({"cab", "fw.bin", "-o", "fw.cab", "--date", "2026-12-01"}).status, 0);
    }
    // The update every case starts from; its output on failure.
    void update(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"--json", "update", "--yes"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("fw.cab");
        RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    RunResult tool(const std::vector<std::string>& args) const { return testsupport::run("kvx9306img", args, dir.path()); }
    RunResult run(const std::vector<std::string>& args) const {
        return companion(args, {{"KVX_PARTS_DIR", dir.file("none")}, {"KVX_STATE_DIR", dir.file("state")}});
    }
};

TEST(Kvx9306FwupdShapes, LibfwupdReadsTheDevicesWithTheLastUpdate) {
    if (!have_fwupd_gi()) GTEST_SKIP() << "libfwupd 2.x's introspection (gir1.2-fwupd-2.0, gir1.2-json-1.0, python3-gi) is not installed";
    Rig rig;
    rig.update();
    RunResult r = rig.run({"--json", "list", "--format", "fwupd"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json ours = json::parse(r.out);
    ASSERT_EQ(ours["Devices"].size(), 2u);
    json fed = ours;
    fed["Devices"][0]["Bdf"] = "03:00.0";  // for the reader's own device ID
    fed["Devices"][1]["Bdf"] = "04:00.0";
    // The reader must not see the key we added: it reads each device alone.
    RunResult g = testsupport::run("/usr/bin/python3", {"-c", kFwupdReader}, "", {{"G_DEBUG", "fatal-warnings"}}, fed.dump());
    ASSERT_EQ(g.status, 0) << g.err;
    const json theirs = json::parse(g.out);
    EXPECT_EQ(theirs["fwupd"].get<std::string>().substr(0, 2), "2.") << "held against fwupd " << theirs["fwupd"];
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json& o = ours["Devices"][i];
        const json& t = theirs["Devices"][i];
        for (const auto& [key, value] : o.items()) EXPECT_EQ(t[key], value) << key;
        for (const char* key : {"Name", "DeviceId", "InstanceIds", "Guid", "Plugin", "Protocols", "Flags", "Vendor",
                                "VendorIds", "Version", "VersionFormat", "Created", "Modified"})
            EXPECT_TRUE(o.contains(key)) << key;
        EXPECT_EQ(o["VendorIds"], json::array({"PCI:0x1E4C"}));
        EXPECT_EQ(o["Plugin"], "kvx9306");
        EXPECT_EQ(o["VersionFormat"], "plain");
    }
    // The 708 host was updated (fwupd's "success", 2); the 607 never written.
    EXPECT_EQ(ours["Devices"][0]["UpdateState"], 2);
    EXPECT_EQ(ours["Devices"][0]["Version"], "210708_70_02_00");
    EXPECT_FALSE(ours["Devices"][1].contains("UpdateState"));
    // The same IDs in the next run.
    RunResult again = rig.run({"--json", "list", "--format", "fwupd"});
    EXPECT_EQ(json::parse(again.out)["Devices"][0]["DeviceId"], ours["Devices"][0]["DeviceId"]);
}

// Where libfwupd is not installed this still holds: every key is one of
// fwupd 2.0's device keys with its type (fwupd_device_to_json), no other.
TEST(Kvx9306FwupdShapes, EveryKeyHasFwupdsType) {
    enum Kind { text, texts, number };
    const std::map<std::string, Kind> keys = {
        {"Name", text},       {"DeviceId", text},  {"InstanceIds", texts}, {"Guid", texts},     {"Plugin", text},
        {"Protocols", texts}, {"Flags", texts},    {"Vendor", text},       {"VendorIds", texts}, {"Version", text},
        {"VersionFormat", text}, {"Created", number}, {"Modified", number}, {"UpdateState", number},
        {"UpdateError", text}};
    Rig rig;
    rig.update();
    RunResult r = rig.run({"--json", "list", "--format", "fwupd"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json d = json::parse(r.out);
    ASSERT_EQ(d.size(), 1u);
    for (const json& dev : d["Devices"])
        for (const auto& [key, value] : dev.items()) {
            SCOPED_TRACE(key);
            ASSERT_EQ(keys.count(key), 1u);
            switch (keys.at(key)) {
                case text: EXPECT_TRUE(value.is_string()); break;
                case number: EXPECT_TRUE(value.is_number_unsigned()); break;
                case texts:
                    ASSERT_TRUE(value.is_array());
                    for (const json& v : value) EXPECT_TRUE(v.is_string());
                    break;
            }
        }
    EXPECT_EQ(d["Devices"][0]["DeviceId"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(d["Devices"][0]["DeviceId"].get<std::string>().size(), 40u);
    EXPECT_NE(d["Devices"][0]["DeviceId"], d["Devices"][1]["DeviceId"]);
}

TEST(Kvx9306FwupdShapes, FormatNeedsJsonAndAKnownName) {
    Rig rig;
    for (const auto& args : std::vector<std::vector<std::string>>{{"list", "--format", "fwupd"},
                                                                   {"--json", "list", "--format", "lvfs"}}) {
        RunResult r = rig.run(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_EQ(rig.trace(), "");
    }
}

TEST(Kvx9306FwupdShapes, HistoryKeepsUpdatesAndRestores) {
    Rig rig;
    rig.update();
    // A backup of the 607 host written back.
    ASSERT_EQ(rig.run({"backup", "-d", "04:00.0"}).status, 0);
    std::string backup;
    for (const std::string& f : rig.dir.list())
        if (f.find("04_00.0") != std::string::npos && f.size() > 4 && f.substr(f.size() - 4) == ".bin") backup = f;
    ASSERT_FALSE(backup.empty());
    ASSERT_EQ(rig.run({"restore", "--yes", backup}).status, 0) << backup;
    RunResult h = rig.run({"--json", "history"});
    ASSERT_EQ(h.status, 0) << h.err;
    const json entries = json::parse(h.out)["history"];
    ASSERT_EQ(entries.size(), 2u) << h.out;
    const json& u = entries[0];
    EXPECT_EQ(u["kind"], "update");
    EXPECT_EQ(u["device"], "0000:03:00.0");
    EXPECT_EQ(u["update_state"], 2);
    EXPECT_EQ(u["version_new"], "210708_70_02_00");
    EXPECT_EQ(u["filename"], rig.dir.file("fw.cab"));
    EXPECT_EQ(u["plugin"], "kvx9306");
    for (const char* key : {"device_id", "update_state", "update_error", "filename", "display_name", "plugin",
                            "device_created", "device_modified", "checksum", "version_old", "version_new",
                            "checksum_device", "install_duration"})
        EXPECT_TRUE(u.contains(key)) << key;
    EXPECT_EQ(u["checksum"].get<std::string>().size(), 40u);
    EXPECT_EQ(u["checksum_device"].get<std::string>().size(), 64u);
    EXPECT_EQ(entries[1]["kind"], "restore");
    EXPECT_EQ(entries[1]["device"], "0000:04:00.0");
    EXPECT_EQ(entries[1]["update_state"], 2);
    RunResult text = rig.run({"history"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("0000:03:00.0  update  success  "), std::string::npos) << text.out;
}

// A write that fails is kept as fwupd's "failed" (3) with its reason; an
// update cut off by a power cut and finished by resume is kept as a resume.
TEST(Kvx9306FwupdShapes, HistoryKeepsAFailedWriteAndAResume) {
    {
        Rig rig("fault_corrupt_program = 1000\n");
        RunResult u = rig.run({"update", "--yes", "fw.cab"});
        EXPECT_EQ(u.status, 1) << u.out << u.err;
        const json e = json::parse(rig.run({"--json", "history"}).out)["history"];
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0]["kind"], "update");
        EXPECT_EQ(e[0]["update_state"], 3);
        EXPECT_NE(e[0]["update_error"], "");
        RunResult devices = rig.run({"--json", "list", "--format", "fwupd"});
        EXPECT_EQ(json::parse(devices.out)["Devices"][0]["UpdateState"], 3);
        EXPECT_EQ(json::parse(devices.out)["Devices"][0]["UpdateError"], e[0]["update_error"]);
    }
    // How many requests a whole update makes of the 708 host; the cut
    // comes ten before its end.
    size_t requests = 0;
    {
        Rig whole;
        whole.update();
        std::istringstream in(whole.trace());
        for (std::string line; std::getline(in, line);) requests += line.rfind("03:00.0 ", 0) == 0;
        ASSERT_GT(requests, 20u);
    }
    Rig rig("fault_powercut = " + std::to_string(requests - 10) + "\n");
    RunResult cut = rig.run({"update", "--yes", "fw.cab"});
    ASSERT_EQ(cut.status, 137) << cut.out << cut.err;
    rig.dir.write("machine.ini", fwmachine::machine({ctl("03:00.0", 0x7080), ctl("04:00.0", 0x6070)}));
    RunResult resumed = rig.run({"resume", "--yes"});
    ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
    const json e = json::parse(rig.run({"--json", "history"}).out)["history"];
    ASSERT_EQ(e.size(), 1u) << e.dump();
    EXPECT_EQ(e[0]["kind"], "resume");
    EXPECT_EQ(e[0]["update_state"], 2);
    EXPECT_EQ(e[0]["version_new"], "210708_70_02_00");
}

TEST(Kvx9306FwupdShapes, HistoryIsBoundedAndABadFileIsKept) {
    Rig rig;
    rig.update();
    // The one entry copied to the bound (1000), then one more update: the
    // oldest goes, the newest is last.
    json doc = json::parse(rig.dir.read("state/history.json"));
    json one = doc["entries"][0];
    doc["entries"] = json::array();
    for (int i = 0; i < 1000; ++i) {
        one["install_duration"] = i;
        doc["entries"].push_back(one);
    }
    rig.dir.write("state/history.json", doc.dump());
    rig.update({"--force"});
    const json after = json::parse(rig.dir.read("state/history.json"))["entries"];
    ASSERT_EQ(after.size(), 1000u);
    EXPECT_EQ(after[0]["install_duration"], 1);
    EXPECT_EQ(after[998]["install_duration"], 999);
    // A history that does not parse is named and left as it is; the update stands.
    rig.dir.write("state/history.json", "{\"entries\": [");
    RunResult u = rig.run({"update", "--yes", "--force", "fw.cab"});
    EXPECT_EQ(u.status, 0);
    EXPECT_NE(u.err.find("not kept in the history"), std::string::npos) << u.err;
    EXPECT_EQ(rig.dir.read("state/history.json"), "{\"entries\": [");
    RunResult h = rig.run({"history"});
    EXPECT_EQ(h.status, 2);
    EXPECT_NE(h.err.find("history.json: not a history file"), std::string::npos) << h.err;
}

TEST(Kvx9306FwupdShapes, ReportPassesTheLvfsRulesAndItsSignatureVerifies) {
    if (::access("/usr/bin/python3", X_OK) != 0 || testsupport::which("openssl").empty())
        GTEST_SKIP() << "python3 and openssl judge the report";
    Rig rig;
    // Nothing from a cabinet yet: no report.
    RunResult none = rig.run({"report", "-o", "report.json"});
    EXPECT_EQ(none.status, 2);
    EXPECT_FALSE(rig.dir.exists("report.json"));
    rig.update();
    RunResult key = testsupport::run(testsupport::which("openssl"),
                                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=fleet collector",
                                      "-days", "2", "-keyout", "key.pem", "-out", "cert.pem"},
                                     rig.dir.path());
    ASSERT_EQ(key.status, 0) << key.err;
    RunResult r = rig.run({"report", "-o", "report.json", "--sign-cert", "cert.pem", "--sign-key", "key.pem"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    RunResult judge = testsupport::run("/usr/bin/python3", {"-c", kLvfsRules, "report.json", "fw.cab"}, rig.dir.path());
    ASSERT_EQ(judge.status, 0) << judge.err;
    EXPECT_EQ(judge.out.substr(0, judge.out.find(' ')), "sha256");
    EXPECT_NE(judge.out.find(" 2 "), std::string::npos);
    EXPECT_NE(judge.out.find("210708_70_02_00 kvx9306 644c526d-51c8-5c49-8dc0-cd1402411f18"), std::string::npos) << judge.out;
    RunResult v = testsupport::run(testsupport::which("openssl"),
                                   {"cms", "-verify", "-binary", "-inform", "PEM", "-in", "report.json.p7b", "-content",
                                    "report.json", "-CAfile", "cert.pem", "-purpose", "any", "-out", "/dev/null"},
                                   rig.dir.path());
    EXPECT_EQ(v.status, 0) << v.err;
    // A changed byte no longer verifies.
    std::string text = rig.dir.read("report.json");
    text[text.size() / 2] ^= 1;
    rig.dir.write("report.json", text);
    v = testsupport::run(testsupport::which("openssl"),
                         {"cms", "-verify", "-binary", "-inform", "PEM", "-in", "report.json.p7b", "-content", "report.json",
                          "-CAfile", "cert.pem", "-purpose", "any", "-out", "/dev/null"},
                         rig.dir.path());
    EXPECT_NE(v.status, 0);
    // A key that is not the certificate's: refused, nothing written.
    ASSERT_EQ(testsupport::run(testsupport::which("openssl"), {"genrsa", "-out", "other.pem", "2048"}, rig.dir.path()).status, 0);
    RunResult wrong = rig.run({"report", "-o", "r2.json", "--sign-cert", "cert.pem", "--sign-key", "other.pem"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_FALSE(rig.dir.exists("r2.json"));
    EXPECT_FALSE(rig.dir.exists("r2.json.p7b"));
    // A key without -o has nowhere to put the signature.
    EXPECT_EQ(rig.run({"report", "--sign-cert", "cert.pem", "--sign-key", "key.pem"}).status, 2);
}

}  // namespace
