// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 on the simulated machine: every command and exit code, the JSON
// document read by a real parser field by field, backups byte for byte,
// repeated and dry runs that change nothing, the lock, host selection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/trace_watch.h"
#include "tests/support/update_images.h"

namespace {

using fwmachine::bytes;
using fwmachine::Ctl;
using json = nlohmann::json;
using testsupport::ImageRecipe;
using testsupport::make_image;
using testsupport::RunResult;

constexpr uint32_t K = 1024;
using testsupport::image;
using testsupport::kOld;
using testsupport::kV2;
using testsupport::kV708;

Ctl ctl(const std::string& bdf, uint16_t device, const std::string& flash_id, uint32_t size,
        const std::string& extra = "") {
    Ctl c;
    c.bdf = bdf;
    c.device = device;
    c.flash_id = flash_id;
    c.flash_size = size;
    c.extra = extra;
    return c;
}

Ctl other(const std::string& bdf, uint16_t vendor, uint16_t device) {
    Ctl c;
    c.bdf = bdf;
    c.vendor = vendor;
    c.device = device;
    return c;
}

// ROM content after an update with `img` on a part of `size` bytes that
// held `old`: the image at 0 and its copy behind it where there is room.
std::string after_update(const std::string& old, const std::string& img, uint32_t size) {
    std::string rom = old;
    rom.replace(0, img.size(), img);
    if (size >= 128 * K && img.size() <= 64 * K) rom.replace(img.size(), img.size(), img);
    return rom;
}

// A machine in a temporary folder; every run is traced.
using fwmachine::Bench;

// The one JSON document that stdout must hold, parsed strictly.
json doc_of(const RunResult& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << r.out;
        return json::object();
    }
}

// Trace lines of requests that change a controller or its flash: anything
// but reads and the SPI control requests of the part's preparation.
std::vector<std::string> changing_requests(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("stats ", 0) == 0) continue;
        std::string name = line.substr(line.find(' ') + 1);
        name = name.substr(0, name.find(' '));
        if (name != "READ_MEMORY" && name != "SPI_CONTROL") out.push_back(line);
    }
    return out;
}

int count_of(const std::string& trace, const std::string& what) {
    int n = 0;
    for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> backups(const testsupport::TempDir& dir, const std::string& sub) {
    std::vector<std::string> names;
    for (const std::string& n : dir.list())
        if (n == sub)
            for (const auto& e : std::filesystem::directory_iterator(dir.file(sub)))
                if (e.path().extension() != ".json")  // the backups' side files
                    names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string sha256sum(const std::string& path) {
    RunResult r = testsupport::run("/usr/bin/sha256sum", {path}, "");
    return r.out.substr(0, 64);
}

// ---------------------------------------------------------------- list

TEST(Kvx9306List, JsonFieldByField) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K,
                 "subsystem_vendor = 0x1e4c\nsubsystem = 0x0102\nlink_status = 0x12\n"),
             ctl("0a:00.1", 0x7080, "ef 40 14", 0xFF000, "link_status = 0x00\n"),
             other("00:1f.0", 0x8086, 0x1234)});
    rig.dir.write("fw.bin", image(0, kOld, 64 * K));
    rig.set_rom(0, after_update(rig.rom(0), rig.dir.read("fw.bin"), 128 * K));
    RunResult r = rig.companion({"--json", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json d = doc_of(r);
    EXPECT_EQ(d["version"], 1);
    EXPECT_EQ(d["command"], "list");
    EXPECT_EQ(d["changed"], false);
    EXPECT_EQ(d["errors"], json::array());
    ASSERT_EQ(d["hosts"].size(), 2u);
    const json& a = d["hosts"][0];
    EXPECT_EQ(a["device"], "0000:03:00.0");
    EXPECT_EQ(a["device_id"], "0x6070");
    EXPECT_EQ(a["family"], "607");
    EXPECT_EQ(a["firmware_version"], "190218_01_02_03");
    EXPECT_EQ(a["subsystem_vendor"], "0x1e4c");
    EXPECT_EQ(a["subsystem"], "0x0102");
    EXPECT_EQ(a["link"], (json{{"speed", "Gen2"}, {"width", "x1"}, {"raw", "0x12"}}));
    EXPECT_EQ(a["flash"], (json{{"id", "c2 20 11"}, {"model", "MX25L100(2)5C/1006E"}, {"size", 131072}}));
    EXPECT_EQ(a["driver"], nullptr);
    EXPECT_EQ(a["result"], "listed");
    EXPECT_EQ(a["reason"], nullptr);
    EXPECT_EQ(a["backup"], nullptr);
    const json& b = d["hosts"][1];
    EXPECT_EQ(b["device"], "0000:0a:00.1");
    EXPECT_EQ(b["family"], "708");
    EXPECT_EQ(b["firmware_version"], "000000_00_00_00");
    EXPECT_EQ(b["link"], (json{{"speed", "unknown"}, {"width", "unknown"}, {"raw", "0x00"}}));
    EXPECT_EQ(b["flash"], (json{{"id", "ef 40 14"}, {"model", "W25Q80DV"}, {"size", 0xFF000}}));
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
}

TEST(Kvx9306List, EveryBusAndMoreThanTenHosts) {
    std::vector<Ctl> ctls;
    const char* bdfs[] = {"ff:1f.7", "00:00.0", "10:00.0", "20:03.1", "30:00.0", "40:00.0",
                          "50:00.0", "60:00.0", "70:00.0", "80:00.0", "90:00.0", "a0:00.0"};
    for (const char* b : bdfs) ctls.push_back(ctl(b, 0x708C, "c2 20 11", 128 * K));
    Bench rig(ctls);
    RunResult r = rig.companion({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json d = doc_of(r);
    std::vector<std::string> got;
    for (const json& h : d["hosts"]) got.push_back(h["device"]);
    EXPECT_EQ(got, (std::vector<std::string>{"0000:00:00.0", "0000:10:00.0", "0000:20:03.1", "0000:30:00.0",
                                              "0000:40:00.0", "0000:50:00.0", "0000:60:00.0", "0000:70:00.0",
                                              "0000:80:00.0", "0000:90:00.0", "0000:a0:00.0", "0000:ff:1f.7"}));
}

TEST(Kvx9306List, AHostThatDoesNotAnswerFails) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("04:00.0", 0x7080, "c2 20 11", 128 * K,
                                                              "fault_dead = yes\n")});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    struct Want {
        std::vector<std::string> args;
        int status;
        std::string result;
    };
    for (const Want& w : {Want{{"--json", "list"}, 1, "failed"}, Want{{"--json", "backup"}, 1, "failed"},
                          Want{{"--json", "verify", "fw.bin"}, 1, "skipped"}}) {
        SCOPED_TRACE(w.args[1]);
        RunResult r = rig.companion(w.args);
        EXPECT_EQ(r.status, w.status);
        json d = doc_of(r);
        EXPECT_EQ(d["hosts"][1]["result"], w.result);
        EXPECT_EQ(d["hosts"][1]["firmware_version"], nullptr);
        EXPECT_EQ(d["hosts"][1]["flash"], nullptr);
        if (w.result == "failed") {
            EXPECT_EQ(d["errors"][0]["device"], "0000:04:00.0");
        }
    }
}

TEST(Kvx9306List, TextForPeople) {
    Bench rig({ctl("03:00.0", 0x6071, "c2 20 11", 128 * K, "subsystem_vendor = 0x1e4c\nsubsystem = 0x0102\n")});
    RunResult r = rig.companion({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "0000:03:00.0 6071 family 607 firmware 000000_00_00_00 subsystem 1e4c:0102 link Gen3 x4\n"
              "    flash MX25L100(2)5C/1006E (c2 20 11) 128 KB\n"
              "    driver none\n");
}

// ------------------------------------------------------- host selection

struct SelectCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> hosts;   // devices in the document
    std::string error;                // first error message, "" for none
};

TEST(Kvx9306Select, DeviceOptionTable) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("81:00.0", 0x6072, "c2 20 11", 128 * K),
             other("00:1f.0", 0x8086, 0x1234), other("04:00.0", 0x1E4C, 0x1234)});
    const std::vector<SelectCase> cases = {
        {"short form", {"--device", "81:00.0"}, 0, {"0000:81:00.0"}, ""},
        {"with domain, repeated", {"-d", "0000:81:00.0", "-d", "03:00.0"}, 0, {"0000:81:00.0", "0000:03:00.0"}, ""},
        {"named twice", {"-d", "03:00.0", "-d", "0000:03:00.0"}, 0, {"0000:03:00.0"}, ""},
        {"not there", {"-d", "05:00.0"}, 3, {}, "no such device"},
        {"another maker's device", {"-d", "03:00.0", "-d", "00:1f.0"}, 3, {}, "not a supported controller (8086:1234)"},
        {"our vendor, other device ID", {"-d", "04:00.0"}, 3, {}, "not a supported controller (1e4c:1234)"},
        {"other domain", {"-d", "0001:03:00.0"}, 3, {}, "no such device"},
        {"not an address", {"-d", "3:0:0"}, 2, {}, "--device 3:0:0: not a PCI address"},
        {"device number too big", {"-d", "03:20.0"}, 2, {}, "not a PCI address"},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        rig.clear_trace();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        args.push_back("list");
        RunResult r = rig.companion(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        json d = doc_of(r);
        std::vector<std::string> got;
        for (const json& h : d["hosts"]) got.push_back(h["device"]);
        EXPECT_EQ(got, c.hosts);
        if (c.error.empty()) {
            EXPECT_EQ(d["errors"], json::array());
        } else {
            ASSERT_FALSE(d["errors"].empty());
            EXPECT_NE(d["errors"][0]["message"].get<std::string>().find(c.error), std::string::npos)
                << d["errors"].dump();
        }
        // A device that is refused gets no mailbox request at all.
        if (c.status != 0) {
            EXPECT_EQ(count_of(rig.trace(), " READ_MEMORY "), 0);
        }
    }
}

TEST(Kvx9306Select, RefusedDeviceBlocksAnUpdateOfTheOthers) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), other("00:1f.0", 0x8086, 0x1234)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    const std::string before = rig.rom(0);
    RunResult r = rig.companion({"--json", "-d", "03:00.0", "-d", "00:1f.0", "update", "fw.bin", "--yes"});
    EXPECT_EQ(r.status, 3);
    json d = doc_of(r);
    EXPECT_EQ(d["changed"], false);
    EXPECT_EQ(d["errors"][0]["device"], "0000:00:1f.0");
    EXPECT_EQ(rig.rom(0), before);
    EXPECT_EQ(rig.trace().find("READ_MEMORY"), std::string::npos);
}

// ---------------------------------------------------------- exit codes

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string message;  // part of the one error
};

TEST(Kvx9306Usage, ErrorsAreOneJsonDocumentAndAnExitCode) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    std::string bad = image(0, kOld, 4 * K);
    bad[20] = static_cast<char>(bad[20] ^ 1);
    rig.dir.write("bad.bin", bad);
    rig.dir.write("noversion.cfg", "[Cust]\nCheckSVID = 1e4c\n");
    const std::string rom = rig.rom(0);
    const std::vector<UsageCase> cases = {
        {"no command", {}, 2, "subcommand"},
        {"unknown command", {"-d", "03:00.0", "flash"}, 2, "unknown command 'flash'"},
        {"unknown option", {"list", "--frobnicate"}, 2, "--frobnicate"},
        {"update without image", {"update"}, 2, "image"},
        {"image missing", {"update", "nothere.bin", "--yes"}, 2, "nothere.bin: No such file or directory"},
        {"image invalid", {"update", "bad.bin", "--yes"}, 2, "bad.bin: not a valid firmware image"},
        {"image is a folder", {"verify", "."}, 2, ".: Is a directory"},
        {"no terminal, no --yes", {"update", "fw.bin"}, 2, "refusing to write without --yes"},
        {"backup folder through a file", {"update", "fw.bin", "--yes", "--backup-dir", "fw.bin/sub"}, 2, "fw.bin"},
        {"backup output a file", {"backup", "-o", "fw.bin"}, 2, "fw.bin: not a folder"},
        {"check without config", {"check"}, 2, "--config"},
        {"check config missing", {"check", "--config", "none.cfg"}, 2, "none.cfg"},
        {"check config without version", {"check", "--config", "noversion.cfg"}, 2, "FWVERSION1"},
        {"update config missing", {"update", "fw.bin", "--dry-run", "--config", "none.cfg"}, 2, "none.cfg"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        RunResult r = rig.companion(args);
        EXPECT_EQ(r.status, c.status);
        json d = doc_of(r);
        EXPECT_EQ(d["version"], 1);
        EXPECT_EQ(d["hosts"], json::array());
        EXPECT_EQ(d["changed"], false);
        ASSERT_EQ(d["errors"].size(), 1u) << r.out;
        EXPECT_NE(d["errors"][0]["message"].get<std::string>().find(c.message), std::string::npos)
            << d["errors"][0]["message"];
        // Without --json the same error is one line on stderr and stdout is empty.
        RunResult t = rig.companion(c.args);
        EXPECT_EQ(t.status, c.status);
        EXPECT_EQ(t.out, "");
        EXPECT_NE(t.err.find(c.message), std::string::npos) << t.err;
    }
    EXPECT_EQ(rig.rom(0), rom);
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
}

TEST(Kvx9306Usage, HelpAndVersion) {
    RunResult h = testsupport::run("kvx9306", {"--help"}, "");
    EXPECT_EQ(h.status, 0);
    for (const char* word : {"list", "backup", "update", "verify", "check", "--device", "--json", "--log"})
        EXPECT_NE(h.out.find(word), std::string::npos) << word;
    RunResult u = testsupport::run("kvx9306", {"update", "--help"}, "");
    EXPECT_EQ(u.status, 0);
    for (const char* word : {"--yes", "--dry-run", "--force", "--backup-dir", "--config"})
        EXPECT_NE(u.out.find(word), std::string::npos) << word;
    RunResult v = testsupport::run("kvx9306", {"--version"}, "");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "kvx9306 " KVX_VERSION " (JSON document version 1)\n");
}

TEST(Kvx9306Usage, NoControllerOnTheBus) {
    Bench rig({other("00:1f.0", 0x8086, 0x1234)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    RunResult l = rig.companion({"--json", "list"});
    EXPECT_EQ(l.status, 0);
    EXPECT_EQ(doc_of(l)["hosts"], json::array());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "backup"}, {"--json", "verify", "fw.bin"},
          {"--json", "update", "fw.bin", "--dry-run"}}) {
        RunResult r = rig.companion(args);
        EXPECT_EQ(r.status, 3) << args[1];
        EXPECT_EQ(doc_of(r)["errors"][0]["message"], "no supported controller found");
    }
}

TEST(Kvx9306Lock, AnotherRunHoldsTheLock) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    int fd = ::open(rig.dir.file("machine.ini").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string rom = rig.rom(0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--json", "list"}, {"--json", "update", "fw.bin", "--yes"}}) {
        RunResult r = rig.companion(args);
        EXPECT_EQ(r.status, 4) << args[1];
        json d = doc_of(r);
        ASSERT_EQ(d["errors"].size(), 1u);
        EXPECT_NE(d["errors"][0]["message"].get<std::string>().find("another run holds the lock"),
                  std::string::npos);
        EXPECT_EQ(d["hosts"], json::array());
    }
    RunResult t = rig.companion({"list"});
    EXPECT_EQ(t.status, 4);
    EXPECT_EQ(t.out, "");
    EXPECT_NE(t.err.find("another run holds the lock"), std::string::npos);
    ::close(fd);
    EXPECT_EQ(rig.rom(0), rom);
    EXPECT_EQ(rig.trace(), "");
    EXPECT_EQ(rig.companion({"list"}).status, 0);
}

// --------------------------------------------------------------- update

TEST(Kvx9306Update, TwoHostsBackupsFirstThenASecondRunChangesNothing) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("81:00.0", 0x6071, "c2 20 13", 512 * K)});
    // Old contents that differ per host, so a mixed-up backup shows.
    const std::string old0 = image(0, kV2, 64 * K, 7) + std::string(64 * K, '\x11');
    const std::string old1 = image(0, kV2, 64 * K, 9) + std::string(448 * K, '\x22');
    rig.set_rom(0, old0);
    rig.set_rom(1, old1);
    const std::string img = image(0, kOld, 64 * K);
    rig.dir.write("fw.bin", img);
    ASSERT_EQ(::mkdir(rig.dir.file("bk").c_str(), 0755), 0);

    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes", "--backup-dir", "bk"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    json d = doc_of(r);
    EXPECT_EQ(d["command"], "update");
    EXPECT_EQ(d["dry_run"], false);
    EXPECT_EQ(d["changed"], true);
    EXPECT_EQ(d["errors"], json::array());
    ASSERT_EQ(d["hosts"].size(), 2u);
    const std::string olds[] = {old0, old1};
    const uint32_t sizes[] = {128 * K, 512 * K};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json& h = d["hosts"][i];
        EXPECT_EQ(h["result"], "updated");
        EXPECT_EQ(h["reason"], nullptr);
        EXPECT_EQ(h["firmware_version"], "190218_01_02_03");  // running after the reset
        EXPECT_EQ(h["image_version"], "190218_01_02_03");
        // The two images differ in their first two 4 KB sectors only; the old
        // copy's 0x11 filler only loses bits to the new copy's zero padding,
        // which is programmed without an erase.
        EXPECT_EQ(h["plan"]["mode"], "differential");
        EXPECT_EQ(h["plan"]["erase"], (json::array({{{"address", 0}, {"size", 8192}},
                                                     {{"address", 65536}, {"size", 8192}}})));
        EXPECT_EQ(h["plan"]["write"], (json::array({{{"address", 0}, {"size", 8192}},
                                                     {{"address", 65536}, {"size", 8192}},
                                                     {{"address", 73728}, {"size", 57344}}})));
        EXPECT_EQ(h["plan"]["verify"], (json::array({{{"address", 0}, {"size", 8192}},
                                                      {{"address", 65536}, {"size", 65536}}})));
        const json& b = h["backup"];
        ASSERT_TRUE(b.is_object());
        EXPECT_EQ(b["size"], sizes[i]);
        const std::string path = b["path"];
        EXPECT_EQ(path.rfind(rig.dir.file("bk") + "/kvx9306-0000_", 0), 0u) << path;
        EXPECT_NE(path.find("-200701_04_05_06-"), std::string::npos) << path;
        std::ifstream f(path, std::ios::binary);
        std::string saved((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(saved == olds[i]) << "backup differs from the old ROM";
        EXPECT_EQ(b["sha256"], sha256sum(path));
        EXPECT_TRUE(rig.rom(i) == after_update(olds[i], img, sizes[i]));
    }
    EXPECT_EQ(backups(rig.dir, "bk").size(), 2u);
    // Both backups were read before the first erase.
    const std::string trace = rig.trace();
    const size_t first_erase = trace.find("ERASE_SPI_SECTOR");
    ASSERT_NE(first_erase, std::string::npos);
    EXPECT_NE(trace.substr(0, first_erase).find("81:00.0 READ_MEMORY space=0x10 len=8 addr=0x0007fff8"),
              std::string::npos);

    // Run again: both hosts hold the image, nothing is erased or written.
    rig.clear_trace();
    RunResult again = rig.companion({"--json", "update", "fw.bin", "--yes", "--backup-dir", "bk"});
    ASSERT_EQ(again.status, 0) << again.err;
    json d2 = doc_of(again);
    EXPECT_EQ(d2["changed"], false);
    for (const json& h : d2["hosts"]) {
        EXPECT_EQ(h["result"], "up_to_date");
        EXPECT_EQ(h["backup"], nullptr);
        EXPECT_EQ(h["plan"], nullptr);
    }
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    EXPECT_EQ(backups(rig.dir, "bk").size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(rig.rom(i) == after_update(olds[i], img, sizes[i]));

    // --force writes again, in full (nothing differs), with a fresh backup under a new name.
    RunResult forced = rig.companion({"--json", "update", "fw.bin", "--yes", "--force", "--backup-dir", "bk"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    json d3 = doc_of(forced);
    EXPECT_EQ(d3["changed"], true);
    EXPECT_EQ(d3["hosts"][0]["result"], "updated");
    EXPECT_EQ(d3["hosts"][0]["plan"]["mode"], "full");
    EXPECT_EQ(d3["hosts"][0]["plan"]["erase"], (json::array({{{"address", 0}, {"size", 65536}},
                                                              {{"address", 65536}, {"size", 65536}}})));
    EXPECT_EQ(backups(rig.dir, "bk").size(), 4u);
}

TEST(Kvx9306Update, DryRunChangesNothing) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("05:00.0", 0x7080, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K + 100));
    const std::string rom0 = rig.rom(0), rom1 = rig.rom(1);
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--dry-run", "--full"});
    ASSERT_EQ(r.status, 0) << r.err;
    json d = doc_of(r);
    EXPECT_EQ(d["dry_run"], true);
    EXPECT_EQ(d["changed"], true);
    const json& h = d["hosts"][0];
    EXPECT_EQ(h["result"], "would_update");
    EXPECT_EQ(h["backup"], nullptr);
    // 4196 bytes: two 4 KB sectors for the image, its copy from 0x1064 on
    // shares the second sector, then two more.
    EXPECT_EQ(h["plan"]["write"], (json::array({{{"address", 0}, {"size", 4196}},
                                                 {{"address", 4196}, {"size", 4196}}})));
    EXPECT_EQ(h["plan"]["erase"], (json::array({{{"address", 0}, {"size", 8192}},
                                                 {{"address", 8192}, {"size", 4096}}})));
    EXPECT_EQ(d["hosts"][1]["result"], "skipped");
    EXPECT_EQ(d["hosts"][1]["reason"], "other_family");
    EXPECT_NE(d["hosts"][1]["detail"].get<std::string>().find("708 family"), std::string::npos);
    // Without --full: a blank part only loses bits, so nothing is erased and
    // both copies are one programming run.
    RunResult diff = rig.companion({"--json", "update", "fw.bin", "--dry-run"});
    ASSERT_EQ(diff.status, 0) << diff.err;
    const json dd = doc_of(diff);
    const json& dh = dd["hosts"][0];
    EXPECT_EQ(dh["plan"]["mode"], "differential");
    EXPECT_EQ(dh["plan"]["erase"], json::array());
    EXPECT_EQ(dh["plan"]["write"], (json::array({{{"address", 0}, {"size", 8392}}})));
    EXPECT_EQ(rig.rom(0), rom0);
    EXPECT_EQ(rig.rom(1), rom1);
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    EXPECT_EQ(rig.dir.list(), (std::vector<std::string>{"03-00-0.rom", "05-00-0.rom", "fw.bin", "machine.ini",
                                                        "trace"}));
}

TEST(Kvx9306Update, HostResultsTable) {
    // One run, each host with its own outcome.
    Bench rig({ctl("01:00.0", 0x7080, "c2 20 11", 128 * K),                       // 708, fits: updated
             ctl("02:00.0", 0x7080, "c2 20 11", 128 * K, "chip_byte = 0x53\n"),  // wants version byte 3 = 0x70
             ctl("03:00.0", 0x708C, "c2 20 10", 64 * K),                         // ROM too small
             ctl("04:00.0", 0x7080, "12 34 56", 128 * K),                        // unknown part
             ctl("05:00.0", 0x6070, "c2 20 11", 128 * K)});                      // other family
    rig.dir.write("fw.bin", image(1, kV708, 128 * K));
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes"});
    EXPECT_EQ(r.status, 1);
    json d = doc_of(r);
    EXPECT_EQ(d["changed"], true);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"updated", ""},
        {"skipped", "chip_version"},
        {"skipped", "part_too_small"},
        {"failed", "flash part not identified"},
        {"skipped", "other_family"},
    };
    ASSERT_EQ(d["hosts"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d["hosts"][i]["result"], want[i].first);
        if (want[i].second.empty())
            EXPECT_EQ(d["hosts"][i]["reason"], nullptr);
        else
            EXPECT_NE(d["hosts"][i]["reason"].get<std::string>().find(want[i].second), std::string::npos)
                << d["hosts"][i]["reason"];
    }
    EXPECT_EQ(d["hosts"][2]["detail"], "flash part too small for the 708 family");
    EXPECT_EQ(d["hosts"][1]["detail"], "the chip version does not fit the image (chip byte 0x53, image 0x50)");
    std::vector<std::string> named;
    for (const json& e : d["errors"]) named.push_back(e["device"]);
    EXPECT_EQ(named, (std::vector<std::string>{"0000:04:00.0", "0000:02:00.0", "0000:03:00.0"})) << d["errors"];
    EXPECT_TRUE(rig.rom(0) == rig.dir.read("fw.bin"));
    for (size_t i = 1; i < 5; ++i) EXPECT_EQ(rig.rom(i), std::string(rig.ctls[i].flash_size, '\xff'));
}

TEST(Kvx9306Update, FailedBackupWritesNoHost) {
    // The second host stops answering during its backup read.
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("04:00.0", 0x6070, "c2 20 11", 128 * K,
                                                              "fault_noreply = 200\n")});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes"});
    EXPECT_EQ(r.status, 1);
    json d = doc_of(r);
    EXPECT_EQ(d["changed"], false);
    EXPECT_EQ(d["hosts"][1]["result"], "failed");
    EXPECT_NE(d["hosts"][1]["reason"].get<std::string>().find("ROM read failed"), std::string::npos);
    EXPECT_EQ(d["hosts"][0]["result"], "skipped");
    EXPECT_EQ(d["hosts"][0]["reason"], "not written: the ROM of 0000:04:00.0 could not be read");
    EXPECT_EQ(rig.dir.list(),
              (std::vector<std::string>{"03-00-0.rom", "04-00-0.rom", "fw.bin", "machine.ini", "trace"}));
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(rig.rom(i), std::string(128 * K, '\xff'));
}

TEST(Kvx9306Update, NoBackupReadsNoRomBeforeTheWrite) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    const std::string img = image(0, kOld, 64 * K);
    rig.dir.write("fw.bin", img);
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup", "--full"});
    ASSERT_EQ(r.status, 0) << r.err;
    json d = doc_of(r);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][0]["backup"], nullptr);
    EXPECT_TRUE(rig.rom(0) == after_update(std::string(128 * K, '\xff'), img, 128 * K));
    // No backup; only the record of the update in the state folder.
    EXPECT_EQ(rig.dir.list(),
              (std::vector<std::string>{"03-00-0.rom", "fw.bin", "kvx9306-state", "machine.ini", "trace"}));
    // The first ROM request is the erase: nothing of the part is read first.
    const std::string trace = rig.trace();
    const size_t first_erase = trace.find("ERASE_SPI_SECTOR");
    ASSERT_NE(first_erase, std::string::npos);
    EXPECT_EQ(trace.substr(0, first_erase).find("READ_MEMORY space=0x10"), std::string::npos);

    // The differential write reads the whole part (once) for its plan first, backup or not.
    rig.set_rom(0, std::string(128 * K, '\xff'));
    rig.clear_trace();
    RunResult diff = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup"});
    ASSERT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(doc_of(diff)["hosts"][0]["backup"], nullptr);
    EXPECT_TRUE(rig.rom(0) == after_update(std::string(128 * K, '\xff'), img, 128 * K));
    const std::string dtrace = rig.trace();
    const size_t first_start = dtrace.find(" START ");
    ASSERT_NE(first_start, std::string::npos);
    EXPECT_EQ(count_of(dtrace.substr(0, first_start), "READ_MEMORY space=0x10 len=8 addr=0x0001fff8"), 1);
    EXPECT_EQ(rig.dir.list(),
              (std::vector<std::string>{"03-00-0.rom", "fw.bin", "kvx9306-state", "machine.ini", "trace"}));

    RunResult both = rig.companion({"--json", "update", "fw.bin", "--yes", "--no-backup", "--backup-dir", "."});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(doc_of(both)["changed"], false);
}

TEST(Kvx9306Update, FailedWriteSaysSoAndStopsTheRun) {
    // Every programming run of the first host stores a wrong byte: all five
    // attempts fail. The second host is not written. The failure names the
    // backup and the exact commands that mend the host; the differential
    // write also names the first byte that read back wrong.
    struct Case {
        std::vector<std::string> extra;
        std::string failure;
    };
    for (const Case& c : {Case{{}, "update failed: Data not match (-6), first difference at 0x00000"},
                          Case{{"--full"}, "update failed: Data not match (-6)"}}) {
        SCOPED_TRACE(c.failure);
        Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K, "fault_corrupt_program = 100\n"),
                 ctl("04:00.0", 0x6070, "c2 20 11", 128 * K)});
        rig.dir.write("fw.bin", image(0, kOld, 4 * K));
        std::vector<std::string> args = {"--json", "update", "fw.bin", "--yes"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = rig.companion(args);
        EXPECT_EQ(r.status, 1);
        json d = doc_of(r);
        EXPECT_EQ(d["changed"], true);  // the first host's ROM was written
        EXPECT_EQ(d["hosts"][0]["result"], "failed");
        ASSERT_TRUE(d["hosts"][0]["backup"].is_object());  // the old ROM is kept for a recovery
        const std::string backup = d["hosts"][0]["backup"]["path"];
        EXPECT_TRUE(rig.dir.read(backup.substr(rig.dir.path().size() + 1)) == std::string(128 * K, '\xff'));
        const std::string resume = "kvx9306 -d 0000:03:00.0 resume --yes";
        const std::string restore = "kvx9306 -d 0000:03:00.0 restore " + backup + " --yes";
        const std::string reason =
            c.failure + "; finish it with '" + resume + "' or put the old ROM back with '" + restore + "'";
        EXPECT_EQ(d["hosts"][0]["reason"], reason);
        EXPECT_EQ(d["hosts"][0]["recovery"], (json{{"backup", backup}, {"resume", resume}, {"restore", restore}}));
        EXPECT_EQ(d["hosts"][1]["result"], "skipped");
        EXPECT_EQ(d["hosts"][1]["reason"], "not written: an earlier host failed");
        EXPECT_EQ(d["errors"], (json::array({{{"device", "0000:03:00.0"}, {"message", reason}}})));
        EXPECT_EQ(rig.rom(1), std::string(128 * K, '\xff'));
        EXPECT_EQ(count_of(rig.trace(), "04:00.0 ERASE_SPI_SECTOR"), 0);
        EXPECT_EQ(count_of(rig.trace(), "04:00.0 START "), 0);
    }
}

TEST(Kvx9306Update, SignalDuringAWriteFinishesThatHostOnly) {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("04:00.0", 0x6070, "c2 20 11", 128 * K)});
    const std::string img = image(0, kOld, 4 * K);
    rig.dir.write("fw.bin", img);
    std::atomic<pid_t> pid{0};
    testsupport::TraceWatch watch(rig.dir.file("trace.fifo"), "START", [&] {
        while (pid.load() == 0) ::usleep(100);
        ::kill(pid.load(), SIGINT);
    });
    watch.start();
    RunResult r = testsupport::run_watched(
        "kvx9306", {"--json", "update", "fw.bin", "--yes"}, rig.dir.path(),
        {{"KVX_SIM", rig.dir.file("machine.ini")}, {"KVX_SIM_TRACE", rig.dir.file("trace.fifo")}},
        [&](pid_t p) { pid = p; });
    watch.finish();
    ASSERT_TRUE(watch.acted());
    EXPECT_EQ(r.signal, SIGINT);  // after the document, by the signal itself
    json d = doc_of(r);
    EXPECT_EQ(d["changed"], true);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][1]["result"], "skipped");
    EXPECT_EQ(d["hosts"][1]["reason"], "not written: the run was interrupted by SIGINT");
    EXPECT_EQ(d["errors"], (json::array({{{"device", nullptr}, {"message", "interrupted by SIGINT"}}})));
    EXPECT_TRUE(rig.rom(0) == after_update(std::string(128 * K, '\xff'), img, 128 * K));
    EXPECT_EQ(rig.rom(1), std::string(128 * K, '\xff'));
    EXPECT_EQ(watch.trace().find("04:00.0 ERASE_SPI_SECTOR"), std::string::npos);
    EXPECT_EQ(watch.trace().find("04:00.0 START "), std::string::npos);
}

TEST(Kvx9306Update, ConfigCustomisesLikeTheUpdateCommand) {
    // The same folder, image and configuration: kvx9306 leaves the ROM that /U leaves.
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    rig.dir.write("9306FW.CFG", "[Cust]\nSVID = 1e4c\nSSID = 0x0042\n");
    RunResult fwdl = testsupport::run("KVX9306FWDL", {"/U", "fw.bin"}, rig.dir.path(),
                                      {{"KVX_SIM", rig.dir.file("machine.ini")}});
    ASSERT_EQ(fwdl.status, 0) << fwdl.out;
    const std::string by_fwdl = rig.rom(0);
    rig.set_rom(0, std::string(128 * K, '\xff'));
    RunResult r = rig.companion({"--json", "update", "fw.bin", "--yes", "--config", "9306FW.CFG"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(rig.rom(0) == by_fwdl);
    json d = doc_of(r);
    EXPECT_EQ(d["hosts"][0]["subsystem_vendor"], "0x0000");  // as found before the update
    RunResult l = rig.companion({"--json", "list"});
    EXPECT_EQ(doc_of(l)["hosts"][0]["subsystem_vendor"], "0x1e4c");
    EXPECT_EQ(doc_of(l)["hosts"][0]["subsystem"], "0x0042");
    // Without --config the file is not read, and stderr says so.
    RunResult v = rig.companion({"verify", "fw.bin"});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.err.find("9306FW.CFG in the current folder is not read"), std::string::npos) << v.err;
    EXPECT_EQ(rig.companion({"verify", "fw.bin", "--config", "9306FW.CFG"}).status, 0);
}

TEST(Kvx9306Update, TextOnAPipeHasNoProgress) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    RunResult r = rig.companion({"update", "fw.bin", "--yes"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.rfind("0000:03:00.0: updated, 000000_00_00_00 -> 190218_01_02_03\n", 0), 0u) << r.out;
}

TEST(Kvx9306Update, ProgressBarsOnATerminalOnly) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) missing: no terminal to test";
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    const std::string cmd = "env KVX_SIM=" + rig.dir.file("machine.ini") + " " + testsupport::bin("kvx9306");
    // script gives the program a terminal on stdin, stdout and stderr alike.
    RunResult tty = testsupport::run("/usr/bin/script", {"-qec", cmd + " update --yes fw.bin", "/dev/null"},
                                     rig.dir.path());
    ASSERT_EQ(tty.status, 0) << tty.out;
    // The bars are drawn from the events: their phases, and the restart.
    for (const char* part : {"\r0000:03:00.0 backup   [", "0000:03:00.0 write    [", "0000:03:00.0 verify   [",
                             "0000:03:00.0 restart  [", "] 100%", " s left"})
        EXPECT_NE(tty.out.find(part), std::string::npos) << part;
    // With --json the terminal gets the document alone.
    RunResult json_tty = testsupport::run(
        "/usr/bin/script", {"-qec", cmd + " --json update --yes --force fw.bin", "/dev/null"}, rig.dir.path());
    ASSERT_EQ(json_tty.status, 0) << json_tty.out;
    EXPECT_EQ(json_tty.out.find(" s left"), std::string::npos);
    EXPECT_EQ(json_tty.out.find('\r'), json_tty.out.find("\r\n"));  // only the terminal's line ends
}

TEST(Kvx9306Update, AsksOnATerminal) {
    if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script (util-linux) missing: no terminal to test";
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    const std::string blank = rig.rom(0);
    const std::string cmd = "env KVX_SIM=" + rig.dir.file("machine.ini") + " KVX_SIM_TRACE=" +
                            rig.dir.file("trace") + " " + testsupport::bin("kvx9306") + " update fw.bin";
    struct Answer {
        std::string typed, result;
        int status;
    };
    for (const Answer& a : {Answer{"n\n", "skipped", 5}, Answer{"\n", "skipped", 5}, Answer{"y\n", "updated", 0}}) {
        SCOPED_TRACE(a.typed);
        rig.clear_trace();
        RunResult r = testsupport::run("/usr/bin/script", {"-qec", cmd, "/dev/null"}, rig.dir.path(), {}, a.typed);
        EXPECT_EQ(r.status, a.status) << r.out;
        // The plan comes first, from the one read of the part, then the
        // question; the backup is saved only after a yes.
        const std::string plan = "0000:03:00.0: to be updated, 000000_00_00_00 -> 190218_01_02_03\r\n"
                                 "    flash MX25L100(2)5C/1006E, 128 KB\r\n"
                                 "    erase nothing\r\n"
                                 "    write 0x00000-0x02047\r\n"
                                 "Write firmware 190218_01_02_03 to 1 host? [y/N] ";
        const size_t at = r.out.find(plan);
        ASSERT_NE(at, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("0000:03:00.0: " + a.result, at), std::string::npos) << r.out;
        const std::string trace = rig.trace();
        if (a.result == "skipped") {
            EXPECT_NE(r.out.find("(not confirmed)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("not confirmed: nothing was written"), std::string::npos) << r.out;
            EXPECT_EQ(rig.rom(0), blank);
            EXPECT_EQ(changing_requests(trace), std::vector<std::string>{});
            EXPECT_EQ(rig.dir.list(), (std::vector<std::string>{"03-00-0.rom", "fw.bin", "machine.ini", "trace"}));
        } else {
            EXPECT_NE(r.out.find("    backup " + rig.dir.path() + "/kvx9306-0000_03_00.0-", at), std::string::npos)
                << r.out;
        }
    }
    EXPECT_FALSE(rig.rom(0) == blank);
}

// --------------------------------------------------------------- verify

TEST(Kvx9306Verify, EqualDifferentSkipped) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K), ctl("04:00.0", 0x6070, "c2 20 11", 128 * K),
             ctl("05:00.0", 0x6070, "c2 20 11", 128 * K), ctl("06:00.0", 0x7080, "c2 20 11", 128 * K)});
    const std::string img = image(0, kOld, 4 * K);
    rig.dir.write("fw.bin", img);
    const std::string good = after_update(std::string(128 * K, '\xff'), img, 128 * K);
    rig.set_rom(0, good);
    std::string second = good;
    second[0x1000 + 0x123] = static_cast<char>(second[0x1000 + 0x123] ^ 0x40);  // in the second copy
    rig.set_rom(1, second);
    std::string first = good;
    first[0x10] = 0;
    rig.set_rom(2, first);
    RunResult r = rig.companion({"--json", "verify", "fw.bin"});
    EXPECT_EQ(r.status, 1);
    json d = doc_of(r);
    EXPECT_EQ(d["command"], "verify");
    EXPECT_EQ(d["changed"], false);
    struct Want {
        std::string result;
        json first_difference;
    };
    const std::vector<Want> want = {{"equal", nullptr}, {"different", 0x1123}, {"different", 0x10}, {"skipped", nullptr}};
    ASSERT_EQ(d["hosts"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d["hosts"][i]["result"], want[i].result);
        EXPECT_EQ(d["hosts"][i]["first_difference"], want[i].first_difference);
    }
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    // Only the equal host: success.
    RunResult one = rig.companion({"-d", "03:00.0", "verify", "fw.bin"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "0000:03:00.0: equal, running 190218_01_02_03, image 190218_01_02_03\n");
}

// --------------------------------------------------------------- backup

TEST(Kvx9306Backup, WholePartReadNamedAndHashed) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 10", 64 * K), ctl("0b:00.2", 0x7080, "c2 20 13", 512 * K)});
    std::string r0(64 * K, '\0'), r1(512 * K, '\0');
    for (size_t i = 0; i < r0.size(); ++i) r0[i] = static_cast<char>(i * 7 + 3);
    for (size_t i = 0; i < r1.size(); ++i) r1[i] = static_cast<char>(i * 13 + 1);
    rig.set_rom(0, r0);
    rig.set_rom(1, r1);
    ASSERT_EQ(::mkdir(rig.dir.file("out").c_str(), 0755), 0);
    RunResult r = rig.companion({"--json", "backup", "--output", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    json d = doc_of(r);
    EXPECT_EQ(d["command"], "backup");
    EXPECT_EQ(d["changed"], false);
    const std::string contents[] = {r0, r1};
    const char* names[] = {"kvx9306-0000_03_00.0-000000_00_00_00-", "kvx9306-0000_0b_00.2-000000_00_00_00-"};
    std::vector<std::string> files = backups(rig.dir, "out");
    ASSERT_EQ(files.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json& h = d["hosts"][i];
        EXPECT_EQ(h["result"], "backed_up");
        EXPECT_EQ(files[i].rfind(names[i], 0), 0u) << files[i];
        EXPECT_EQ(files[i].size(), std::string(names[i]).size() + 16 + 4);  // 20261230T063000Z.bin
        EXPECT_EQ(h["backup"]["path"], rig.dir.file("out") + "/" + files[i]);
        EXPECT_EQ(h["backup"]["size"], contents[i].size());
        EXPECT_TRUE(rig.dir.read("out/" + files[i]) == contents[i]);
        EXPECT_EQ(h["backup"]["sha256"], sha256sum(h["backup"]["path"]));
        // Every byte of the part read once: one read of the last 8 bytes.
        char last[80];
        std::snprintf(last, sizeof last, "%s READ_MEMORY space=0x10 len=8 addr=0x%08x", rig.ctls[i].bdf.c_str(),
                      static_cast<unsigned>(contents[i].size() - 8));
        EXPECT_EQ(count_of(rig.trace(), last), 1);
    }
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    // A second backup in the same second never replaces the first.
    RunResult again = rig.companion({"--json", "backup", "-o", "out"});
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(backups(rig.dir, "out").size(), 4u);
}

// ---------------------------------------------------------------- check

TEST(Kvx9306Check, PassAndFailPerHost) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K,
                 "fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x1234\n"),
             ctl("05:00.0", 0x7080, "c2 20 11", 128 * K,
                 "fw_version = 19 02 18 01 02 04\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x1234\n")});
    rig.dir.write("t.cfg", "[Cust]\nFWVERSION1 = 190218\nFWVERSION2 = 10203\nCheckSVID = 1e4c\nCheckSSID = 1234\n");
    RunResult r = rig.companion({"--json", "check", "--config", "t.cfg"});
    EXPECT_EQ(r.status, 1);
    json d = doc_of(r);
    EXPECT_EQ(d["command"], "check");
    const json& a = d["hosts"][0];
    EXPECT_EQ(a["result"], "pass");
    EXPECT_EQ(a["checks"]["firmware_version"],
              (json{{"current", "190218_01_02_03"}, {"expected", "190218_01_02_03"}, {"pass", true}}));
    EXPECT_EQ(a["checks"]["subsystem"], (json{{"current", "0x1234"}, {"expected", "0x1234"}, {"pass", true}}));
    EXPECT_EQ(a["checks"]["subsystem_vendor"], (json{{"current", "0x1e4c"}, {"expected", "0x1e4c"}, {"pass", true}}));
    const json& b = d["hosts"][1];
    EXPECT_EQ(b["result"], "fail");
    EXPECT_EQ(b["checks"]["firmware_version"]["pass"], false);
    EXPECT_EQ(b["checks"]["subsystem"]["pass"], true);
    EXPECT_EQ(b["reason"], "firmware version not as expected");
    EXPECT_EQ(rig.companion({"-d", "03:00.0", "check", "--config", "t.cfg"}).status, 0);
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
}

// ------------------------------------------------------------------ log

TEST(Kvx9306Log, KeepsTheRoutinesVerboseTextOutOfStdout) {
    Bench rig({ctl("03:00.0", 0x6070, "c2 20 11", 128 * K)});
    rig.dir.write("fw.bin", image(0, kOld, 4 * K));
    RunResult r = rig.companion({"--json", "--log", "run.log", "update", "fw.bin", "--yes", "--full"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(doc_of(r)["hosts"][0]["result"], "updated");
    const std::string log = rig.dir.read("run.log");
    for (const char* line : {"Erease SPI Sector , dwSectorSize = [1000]", "Update Section 1  Done,  Retry[0]",
                             "Update Section 2  Done,  Retry[0]", "interctl_ResetDev!!"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace
