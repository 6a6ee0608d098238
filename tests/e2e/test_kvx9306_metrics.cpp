// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 metrics on the simulated machine: the exposition text byte for
// byte, judged by promtool, served by a real node_exporter; only reads reach
// the controllers; the textfile is replaced whole or left alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using fwmachine::bytes;
using fwmachine::Ctl;
using json = nlohmann::json;
using testsupport::RunResult;

constexpr uint32_t K = 1024;

Ctl ctl(const std::string& bdf, uint16_t device, const std::string& extra = "") {
    Ctl c;
    c.bdf = bdf;
    c.device = device;
    c.flash_id = "c2 20 11";  // 128 KB
    c.flash_size = 128 * K;
    c.extra = extra;
    return c;
}

std::string image(uint8_t family, const std::array<uint8_t, 6>& v) {
    testsupport::ImageRecipe s;
    s.family = family;
    s.version = v;
    s.code_size = family == 1 ? 0x8000 : 0x1000;
    return bytes(testsupport::make_image(s));
}

// Both families: a 607 on a Gen2 x1 link with its sub-IDs, a 708, and a
// function of another vendor that metrics must not count.
std::vector<Ctl> mixed() {
    Ctl bridge;
    bridge.bdf = "00:00.0";
    bridge.vendor = 0x8086;
    bridge.device = 0x29c0;
    return {bridge,
            ctl("03:00.0", 0x6070,
                "fw_version = 19 02 18 01 02 03\nsubsystem_vendor = 0x1e4c\nsubsystem = 0x0001\n"
                "link_status = 0x12\n"),
            ctl("04:00.0", 0x708c, "fw_version = 21 07 08 70 01 00\n")};
}

using fwmachine::Bench;

// Every request in the trace that is not a read.
std::vector<std::string> changing_requests(const std::string& trace) {
    std::vector<std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("stats ", 0) == 0) continue;
        std::string name = line.substr(line.find(' ') + 1);
        name = name.substr(0, name.find(' '));
        if (name != "READ_MEMORY") out.push_back(line);
    }
    return out;
}

// promtool's verdict on `text`: empty when clean.
std::string promtool_check(const testsupport::TempDir& dir, const std::string& text) {
    dir.write("check.prom", text);
    const std::string cmd = "promtool check metrics <" + dir.file("check.prom") + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && out.empty() ? "" : "promtool: " + out;
}

const char* kMixed =
    "# HELP kvx9306_scrape_success Whether every controller was read (1) or something failed (0).\n"
    "# TYPE kvx9306_scrape_success gauge\n"
    "kvx9306_scrape_success 1\n"
    "# HELP kvx9306_controllers Number of supported controllers found.\n"
    "# TYPE kvx9306_controllers gauge\n"
    "kvx9306_controllers 2\n"
    "# HELP kvx9306_controller_info Identity of a controller: IDs, family, running firmware version, flash part.\n"
    "# TYPE kvx9306_controller_info gauge\n"
    "kvx9306_controller_info{device=\"0000:03:00.0\",device_id=\"0x6070\",family=\"607\","
    "firmware_version=\"190218_01_02_03\",subsystem_vendor=\"0x1e4c\",subsystem=\"0x0001\","
    "flash_model=\"MX25L100(2)5C/1006E\"} 1\n"
    "kvx9306_controller_info{device=\"0000:04:00.0\",device_id=\"0x708c\",family=\"708\","
    "firmware_version=\"210708_70_01_00\",subsystem_vendor=\"0x0000\",subsystem=\"0x0000\","
    "flash_model=\"MX25L100(2)5C/1006E\"} 1\n"
    "# HELP kvx9306_controller_up Whether the controller answered through its mailbox (1) or not (0).\n"
    "# TYPE kvx9306_controller_up gauge\n"
    "kvx9306_controller_up{device=\"0000:03:00.0\"} 1\n"
    "kvx9306_controller_up{device=\"0000:04:00.0\"} 1\n"
    "# HELP kvx9306_flash_size_bytes Size of the controller's flash part in bytes.\n"
    "# TYPE kvx9306_flash_size_bytes gauge\n"
    "kvx9306_flash_size_bytes{device=\"0000:03:00.0\"} 131072\n"
    "kvx9306_flash_size_bytes{device=\"0000:04:00.0\"} 131072\n"
    "# HELP kvx9306_link_generation PCI Express link generation (1, 2 or 3).\n"
    "# TYPE kvx9306_link_generation gauge\n"
    "kvx9306_link_generation{device=\"0000:03:00.0\"} 2\n"
    "kvx9306_link_generation{device=\"0000:04:00.0\"} 3\n"
    "# HELP kvx9306_link_width_lanes PCI Express link width in lanes.\n"
    "# TYPE kvx9306_link_width_lanes gauge\n"
    "kvx9306_link_width_lanes{device=\"0000:03:00.0\"} 1\n"
    "kvx9306_link_width_lanes{device=\"0000:04:00.0\"} 4\n"
    "# HELP kvx9306_update_interrupted Whether an update of the controller was interrupted and not finished (1) "
    "or not (0).\n"
    "# TYPE kvx9306_update_interrupted gauge\n"
    "kvx9306_update_interrupted{device=\"0000:03:00.0\"} 0\n"
    "kvx9306_update_interrupted{device=\"0000:04:00.0\"} 0\n";

TEST(Kvx9306Metrics, BothFamiliesByteForByteAndOnlyReads) {
    Bench rig(mixed());
    RunResult r = rig.companion({"metrics"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kMixed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    EXPECT_NE(rig.trace().find("READ_MEMORY"), std::string::npos);
    // Nothing left behind but the trace: no ROM written, no state.
    EXPECT_EQ(rig.dir.list(), (std::vector<std::string>{"03-00-0.rom", "04-00-0.rom", "machine.ini", "trace"}));
}

// promtool judges every shape of machine.
TEST(Kvx9306Metrics, PromtoolFindsNothingToSay) {
    if (testsupport::which("promtool").empty()) GTEST_SKIP() << "promtool not installed (Debian package prometheus)";
    struct Case {
        const char* name;
        std::vector<Ctl> ctls;
        std::vector<std::string> args;
        int status;
    };
    Ctl bridge;
    bridge.bdf = "00:00.0";
    bridge.vendor = 0x8086;
    bridge.device = 0x29c0;
    const std::vector<Case> cases = {
        {"both families", mixed(), {"metrics", "--expect-version", "190218_01_02_03"}, 0},
        {"no controller", {bridge}, {"metrics"}, 0},
        {"a dead controller", {mixed()[1], ctl("05:00.0", 0x7080, "fault_dead = yes\n")}, {"metrics"}, 1},
    };
    for (const Case& c : cases) {
        Bench rig(c.ctls);
        RunResult r = rig.companion(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_EQ(promtool_check(rig.dir, r.out), "") << c.name << ":\n" << r.out;
        EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{}) << c.name;
    }
}

// An update cut off by a power cut leaves its journal entry: the host shows
// as interrupted until an update or resume finishes it.
TEST(Kvx9306Metrics, AnUpdateCutOffShowsAsInterrupted) {
    std::vector<Ctl> ctls = mixed();
    ctls[1].extra += "fault_powercut = 100\n";
    Bench rig(ctls);
    rig.dir.write("fw.bin", image(0, {0x19, 0x02, 0x18, 0x01, 0x02, 0x04}));
    RunResult cut = rig.companion({"-d", "03:00.0", "update", "fw.bin", "--yes", "--no-backup", "--full"});
    ASSERT_EQ(cut.signal, SIGKILL) << cut.status << cut.err;
    // The machine comes back without the fault, as after switching it on again.
    rig.dir.write("machine.ini", fwmachine::machine(mixed()));
    rig.dir.write("trace", "");
    RunResult r = rig.companion({"metrics"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kvx9306_update_interrupted{device=\"0000:03:00.0\"} 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kvx9306_update_interrupted{device=\"0000:04:00.0\"} 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(changing_requests(rig.trace()), std::vector<std::string>{});
    if (!testsupport::which("promtool").empty()) {
        EXPECT_EQ(promtool_check(rig.dir, r.out), "") << r.out;
    }
}

TEST(Kvx9306Metrics, NoControllerIsAScrapeThatWorked) {
    Ctl bridge;
    bridge.bdf = "00:00.0";
    bridge.vendor = 0x8086;
    bridge.device = 0x29c0;
    Bench rig({bridge});
    RunResult r = rig.companion({"metrics"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "# HELP kvx9306_scrape_success Whether every controller was read (1) or something failed (0).\n"
              "# TYPE kvx9306_scrape_success gauge\n"
              "kvx9306_scrape_success 1\n"
              "# HELP kvx9306_controllers Number of supported controllers found.\n"
              "# TYPE kvx9306_controllers gauge\n"
              "kvx9306_controllers 0\n");
}

TEST(Kvx9306Metrics, ADeadControllerSaysSoAndTheOthersAreStillThere) {
    Bench rig({mixed()[1], ctl("05:00.0", 0x7080, "fault_dead = yes\n")});
    std::filesystem::create_directory(rig.dir.file("tf"));
    RunResult r = rig.companion({"metrics", "--textfile", "tf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("0000:05:00.0: the controller did not answer"), std::string::npos) << r.err;
    const std::string prom = rig.dir.read("tf/kvx9306.prom");
    EXPECT_NE(prom.find("kvx9306_controller_up{device=\"0000:03:00.0\"} 1\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("kvx9306_controller_up{device=\"0000:05:00.0\"} 0\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("kvx9306_controller_info{device=\"0000:03:00.0\",device_id=\"0x6070\",family=\"607\","
                        "firmware_version=\"190218_01_02_03\""),
              std::string::npos);
    EXPECT_NE(prom.find("kvx9306_scrape_success 0\n"), std::string::npos);
}

TEST(Kvx9306Metrics, ExpectedVersionFromAVersionOrFromEachFamilysImage) {
    Bench rig(mixed());
    rig.dir.write("new607.bin", image(0, {0x19, 0x02, 0x18, 0x01, 0x02, 0x04}));
    rig.dir.write("cur708.bin", image(1, {0x21, 0x07, 0x08, 0x70, 0x01, 0x00}));
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{"metrics", "--expect-version", "190218_01_02_03"},
         "kvx9306_firmware_expected{device=\"0000:03:00.0\",expected_version=\"190218_01_02_03\"} 1\n"
         "kvx9306_firmware_expected{device=\"0000:04:00.0\",expected_version=\"190218_01_02_03\"} 0\n"},
        {{"metrics", "--expect-version", "210708700100"},
         "kvx9306_firmware_expected{device=\"0000:03:00.0\",expected_version=\"210708_70_01_00\"} 0\n"
         "kvx9306_firmware_expected{device=\"0000:04:00.0\",expected_version=\"210708_70_01_00\"} 1\n"},
        {{"metrics", "--expect-image", "new607.bin", "--expect-image", "cur708.bin"},
         "kvx9306_firmware_expected{device=\"0000:03:00.0\",expected_version=\"190218_01_02_04\"} 0\n"
         "kvx9306_firmware_expected{device=\"0000:04:00.0\",expected_version=\"210708_70_01_00\"} 1\n"},
        // An image says nothing of the other family's hosts.
        {{"metrics", "--expect-image", "cur708.bin"},
         "kvx9306_firmware_expected{device=\"0000:04:00.0\",expected_version=\"210708_70_01_00\"} 1\n"},
    };
    for (const Case& c : cases) {
        RunResult r = rig.companion(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string got;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("kvx9306_firmware_expected{", 0) == 0) got += line + "\n";
        EXPECT_EQ(got, c.expected) << c.args[2];
    }
}

TEST(Kvx9306Metrics, BadInputEndsWithTwoAndWritesNothing) {
    Bench rig(mixed());
    rig.dir.write("file", "x");
    rig.dir.write("junk.bin", std::string(4096, '\x5a'));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"metrics", "--textfile", "missing"}, "--textfile: missing: No such file or directory"},
        {{"metrics", "--textfile", "file"}, "--textfile: file: not a folder"},
        {{"metrics", "--expect-version", "1902"}, "--expect-version 1902: not a firmware version"},
        {{"metrics", "--expect-image", "junk.bin"}, "--expect-image: "},
        {{"metrics", "--expect-image", "junk.bin", "--expect-version", "190218010203"}, "excludes"},
    };
    for (const Case& c : cases) {
        RunResult r = rig.companion(c.args);
        EXPECT_EQ(r.status, 2) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(rig.trace(), "") << c.args[1];
    }
    EXPECT_EQ(rig.dir.list(),
              (std::vector<std::string>{"03-00-0.rom", "04-00-0.rom", "file", "junk.bin", "machine.ini"}));
}

TEST(Kvx9306Metrics, TextfileIsReplacedWholeAndLeftAloneWhileAnotherRunHoldsTheLock) {
    Bench rig(mixed());
    std::filesystem::create_directory(rig.dir.file("tf"));
    rig.dir.write("tf/kvx9306.prom", "old\n");
    RunResult r = rig.companion({"metrics", "--textfile", "tf"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(rig.dir.read("tf/kvx9306.prom"), kMixed);
    struct stat st{};
    ASSERT_EQ(::stat(rig.dir.file("tf/kvx9306.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    rig.dir.write("tf/kvx9306.prom", "previous\n");

    int fd = ::open(rig.dir.file("machine.ini").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult locked = rig.companion({"metrics", "--textfile", "tf"});
    RunResult locked_json = rig.companion({"--json", "metrics", "--textfile", "tf"});
    ::close(fd);
    EXPECT_EQ(locked.status, 4) << locked.err;
    EXPECT_EQ(locked_json.status, 4);
    EXPECT_EQ(json::parse(locked_json.out)["errors"].size(), 1u);
    EXPECT_EQ(rig.dir.read("tf/kvx9306.prom"), "previous\n");
    // Only the file itself in the folder: no temporary file left.
    EXPECT_EQ(rig.dir.list(), (std::vector<std::string>{"03-00-0.rom", "04-00-0.rom", "machine.ini", "tf", "trace"}));
    std::vector<std::string> in_tf;
    for (const auto& e : std::filesystem::directory_iterator(rig.dir.file("tf")))
        in_tf.push_back(e.path().filename().string());
    EXPECT_EQ(in_tf, std::vector<std::string>{"kvx9306.prom"});
}

TEST(Kvx9306Metrics, LastUpdateOfEachHostFromTheStateFolder) {
    Bench rig({ctl("03:00.0", 0x6070, "fw_version = 19 02 18 01 02 03\n"),
             ctl("04:00.0", 0x6070, "fault_corrupt_program = 100\n")});
    rig.dir.write("fw.bin", image(0, {0x19, 0x02, 0x18, 0x01, 0x02, 0x04}));
    const auto before = std::chrono::system_clock::now();
    RunResult u = rig.companion({"--state-dir", "state", "update", "fw.bin", "--yes", "--no-backup", "-d", "03:00.0"});
    ASSERT_NE(u.status, 2) << u.err;  // the folder is made as needed
    RunResult f = rig.companion({"--state-dir", "state", "update", "fw.bin", "--yes", "--no-backup", "-d", "04:00.0"});
    EXPECT_EQ(f.status, 1);
    const auto after = std::chrono::system_clock::now();
    RunResult r = rig.companion({"--json", "--state-dir", "state", "metrics"});
    ASSERT_EQ(r.status, 0) << r.err;
    json d = json::parse(r.out);
    std::map<std::string, double> when, ok;
    for (const json& m : d["metrics"]) {
        if (m["name"] == "kvx9306_last_update_timestamp_seconds") when[m["labels"]["device"]] = m["value"];
        if (m["name"] == "kvx9306_last_update_success") ok[m["labels"]["device"]] = m["value"];
    }
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    const double from = static_cast<double>(duration_cast<seconds>(before.time_since_epoch()).count());
    const double to = static_cast<double>(duration_cast<seconds>(after.time_since_epoch()).count()) + 1;
    ASSERT_EQ(when.size(), 2u);
    for (const auto& [dev, t] : when) {
        EXPECT_GE(t, from) << dev;
        EXPECT_LE(t, to) << dev;
    }
    EXPECT_EQ(ok["0000:03:00.0"], 1);
    EXPECT_EQ(ok["0000:04:00.0"], 0);
    // A dry run or a host left alone is no update made.
    RunResult again = rig.companion({"--state-dir", "state", "update", "fw.bin", "--yes", "--no-backup", "-d", "03:00.0"});
    RunResult dry = rig.companion({"--state-dir", "state", "update", "fw.bin", "--dry-run", "-d", "04:00.0"});
    RunResult later = rig.companion({"--json", "--state-dir", "state", "metrics"});
    EXPECT_EQ(json::parse(later.out)["metrics"], d["metrics"]);
}

// A real node_exporter serves the file over HTTP.
std::string http_get(int port, const std::string& path) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)!::write(s, req.data(), req.size());
        char buf[4096];
        ssize_t n;
        while ((n = ::read(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(s);
    return out;
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

TEST(Kvx9306Metrics, NodeExporterServesTheSeries) {
    const std::string exporter = testsupport::which("prometheus-node-exporter");
    if (exporter.empty()) GTEST_SKIP() << "prometheus-node-exporter not installed (Debian package of that name)";
    Bench rig(mixed());
    std::filesystem::create_directory(rig.dir.file("tf"));
    RunResult r = rig.companion({"metrics", "--textfile", "tf", "--expect-version", "190218_01_02_03"});
    ASSERT_EQ(r.status, 0) << r.err;

    const int port = free_port();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    const std::string textfile = "--collector.textfile.directory=" + rig.dir.file("tf");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(exporter.c_str(), exporter.c_str(), listen.c_str(), "--collector.disable-defaults",
                "--collector.textfile", textfile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string page;
    for (int i = 0; i < 100 && page.find("kvx9306_") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        page = http_get(port, "/metrics");
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    for (const char* series :
         {"kvx9306_scrape_success 1\n", "kvx9306_controllers 2\n",
          "kvx9306_controller_info{device=\"0000:03:00.0\",device_id=\"0x6070\",family=\"607\","
          "firmware_version=\"190218_01_02_03\",flash_model=\"MX25L100(2)5C/1006E\",subsystem=\"0x0001\","
          "subsystem_vendor=\"0x1e4c\"} 1\n",
          "kvx9306_flash_size_bytes{device=\"0000:04:00.0\"} 131072\n",
          "kvx9306_firmware_expected{device=\"0000:03:00.0\",expected_version=\"190218_01_02_03\"} 1\n",
          "# TYPE kvx9306_link_width_lanes gauge\n"})
        EXPECT_NE(page.find(series), std::string::npos) << series << "\n" << page;
    // The collector read the file without complaint.
    EXPECT_NE(page.find("node_textfile_scrape_error 0"), std::string::npos) << page;
}

}  // namespace

namespace {

std::string in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && access((d + "/" + name).c_str(), X_OK) == 0) return d + "/" + name;
    return "";
}

// A ROM file the run cannot write (root writes through any mode, so as root
// the run is made as user nobody): the change stays in memory, the host
// is failed, the document says why and the records agree.
TEST(Kvx9306Metrics, AnUpdateWhoseRomFileCannotBeWrittenIsRecordedFailed) {
    const bool root = geteuid() == 0;
    if (root && in_path("setpriv").empty())
        GTEST_SKIP() << "running as root, and setpriv (to run as an unprivileged user) is not installed";
    Bench rig({ctl("03:00.0", 0x6070)});
    rig.dir.write("fw.bin", image(0, {0x20, 0x01, 0x15, 0x50, 0x01, 0x02}));
    const std::string rom = rig.dir.file(fwmachine::rom_name(rig.ctls[0]));
    const std::string old = rig.dir.read(fwmachine::rom_name(rig.ctls[0]));
    ASSERT_EQ(chmod(rom.c_str(), 0444), 0);
    const std::string state = rig.dir.file("state");
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    if (root) {
        ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
    }
    const std::map<std::string, std::string> env{{"KVX_SIM", rig.dir.file("machine.ini")},
                                                 {"KVX_STATE_DIR", state},
                                                 {"KVX_RUN_DIR", state + "/run"},
                                                 {"KVX_LOCK_FILE", state + "/lock"}};
    auto run = [&](const std::vector<std::string>& args) {
        if (!root) return testsupport::run("kvx9306", args, rig.dir.path(), env);
        std::vector<std::string> a{"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::bin("kvx9306")};
        a.insert(a.end(), args.begin(), args.end());
        return testsupport::run(in_path("setpriv"), a, rig.dir.path(), env);
    };
    const RunResult probe = run({"--version"});
    if (probe.status == 126 || probe.status == 127)
        GTEST_SKIP() << "the unprivileged user cannot run " << testsupport::bin("kvx9306") << ": " << probe.err;

    const RunResult u = run({"--json", "update", "fw.bin", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 2) << u.err;
    ASSERT_FALSE(u.out.empty()) << u.err;
    json d = json::parse(u.out);
    EXPECT_EQ(d["hosts"][0]["result"], "failed");
    const std::string why = d["hosts"][0]["reason"];
    EXPECT_NE(why.find("the change was not kept: ROM file " + rom +
                       " cannot be written (Permission denied)"),
              std::string::npos)
        << why;
    bool said = false;
    for (const json& e : d["errors"])
        said = said || (e["device"].is_null() && e["message"].get<std::string>().find("cannot be written") !=
                                                      std::string::npos);
    EXPECT_TRUE(said) << d["errors"].dump();
    EXPECT_TRUE(rig.dir.read(fwmachine::rom_name(rig.ctls[0])) == old);

    const RunResult m = run({"metrics"});
    EXPECT_NE(m.out.find("kvx9306_last_update_success{device=\"0000:03:00.0\"} 0\n"), std::string::npos) << m.out;
}

}  // namespace
