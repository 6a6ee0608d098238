// SPDX-License-Identifier: GPL-2.0-or-later
// The sysfs twin itself: pciutils' lspci and setpci judge what it serves,
// the driver links and their bind/unbind files, one kernel call per
// configuration access, the machine file's lock, signals and bad input.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/twin_case.h"

namespace {

using testsupport::run;
using testsupport::TempDir;
using testsupport::Twin;

// Mounts a machine file as a sysfs PCI tree and checks it from outside, with lspci, setpci, plain
// file access, strace and KVX9306FWDL. TwinTest owns the folder and the twin: a test calls
// mount(), returns if that skipped or failed, and TearDown() stops the twin. Tests that read the
// trace stop the twin first. The default machine below has two plain functions, a controller with
// a driver and a version, and one with neither, so bound and unbound can be compared. The tests
// outside TwinTest start the twin or run kvx9306sim themselves and check how it ends or refuses.
const std::string kMachine =
    "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x060000\nrevision = 0x02\nheader_type = 0x80\n"
    "\n[pci 00:00.1]\nvendor = 0x8086\ndevice = 0x7000\nclass = 0x060100\n"
    "\n[pci 03:00.0]\nvendor = 0x1e4c\ndevice = 0x6070\nrevision = 0x01\nsubsystem_vendor = 0x1e4c\n"
    "subsystem = 0x9306\nlink_status = 0x12\ndriver = xhci_hcd\nfw_version = 19 02 18 01 02 03\n"
    "\n[pci 04:00.0]\nvendor = 0x1e4c\ndevice = 0x708c\nsubsystem_vendor = 0xabcd\nsubsystem = 0x00ef\n";

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A twin of kMachine (or `machine`) mounted in a temporary folder. A skip
// inside mount() ends only mount(), so each test returns when it skipped.
class TwinTest : public testing::Test {
protected:
    TempDir dir;
    Twin twin;
    // A failed ASSERT_TRUE also leaves just this function, so callers check HasFatalFailure()
    // besides IsSkipped(). The trace goes to trace.txt in the same folder, beside the mount and
    // not inside it.
    void mount(const std::string& machine = kMachine) {
        const std::string& why = testsupport::twin_unavailable();
        if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
        dir.write("machine.ini", machine);
        std::string error;
        ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {{"KVX_SIM_TRACE", dir.file("trace.txt")}},
                               error))
            << error;
    }
    std::string sys() const { return dir.file("sys"); }
    testsupport::RunResult lspci(std::vector<std::string> args) const {
        // -n keeps the output to numeric IDs, independent of the installed name list; sysfs.path
        // points lspci at the mount in place of the real /sys.
        args.insert(args.begin(), {"-n", "-A", "linux-sysfs", "-O", "sysfs.path=" + sys()});
        return run("/usr/bin/lspci", args, dir.path());
    }
    testsupport::RunResult setpci(const std::string& bdf, std::vector<std::string> ops) const {
        std::vector<std::string> args = {"-A", "linux-sysfs", "-O", "sysfs.path=" + sys(), "-s", bdf};
        // setpci carries out the operations in the order given and prints one line per read, so a
        // single call can fill the data words and then write e0.
        args.insert(args.end(), ops.begin(), ops.end());
        return run("/usr/bin/setpci", args, dir.path());
    }
    // Runs after skipped tests and after tests that stopped the twin themselves, so stop() has to
    // accept a twin that is not running.
    void TearDown() override { twin.stop(); }
};

// The 256 bytes of one function from `lspci -xxx` text.
std::vector<unsigned> config_bytes(const std::string& text) {
    std::vector<unsigned> bytes;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Keeps rows such as 00: 4c 1e and drops the rest. The heading 03:00.0 also has a colon at
        // index 2, but a 0 where a row has its space. The length test comes first, so short lines
        // are not indexed.
        if (line.size() < 4 || line[2] != ':' || line[3] != ' ') continue;
        std::istringstream hex(line.substr(4));
        for (unsigned v; hex >> std::hex >> v;) bytes.push_back(v);
    }
    return bytes;
}

// ---- lspci and setpci judge the twin against the machine file ----

TEST_F(TwinTest, LspciListsTheMachineFilesFunctions) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("lspci")) GTEST_SKIP() << "lspci is not installed";
    auto r = lspci({});
    // The controllers have no class key and must still show as 0c03. lspci prints no revision when
    // it is 0, so the functions without that key have none here.
    EXPECT_EQ(r.out,
              "00:00.0 0600: 8086:1237 (rev 02)\n"
              "00:00.1 0601: 8086:7000\n"
              "03:00.0 0c03: 1e4c:6070 (rev 01)\n"
              "04:00.0 0c03: 1e4c:708c\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(TwinTest, LspciVerboseShowsXhciProgIfSubsystemAndDriver) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("lspci")) GTEST_SKIP() << "lspci is not installed";
    auto r = lspci({"-v", "-s", "03:00.0"});
    EXPECT_EQ(r.out.rfind("03:00.0 0c03: 1e4c:6070 (rev 01) (prog-if 30", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\tSubsystem: 1e4c:9306\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\tKernel driver in use: xhci_hcd\n"), std::string::npos) << r.out;
    r = lspci({"-v", "-s", "04:00.0"});
    EXPECT_NE(r.out.find("\tSubsystem: abcd:00ef\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Kernel driver"), std::string::npos) << r.out;
}

TEST_F(TwinTest, LspciConfigDumpHoldsIdsClassSubIdsAndLinkByte) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("lspci")) GTEST_SKIP() << "lspci is not installed";
    auto r = lspci({"-xxx", "-s", "03:00.0"});
    std::vector<unsigned> b = config_bytes(r.out);
    ASSERT_EQ(b.size(), 256u) << r.out;
    std::vector<unsigned> head(b.begin(), b.begin() + 12);
    // Little-endian fields: 4c 1e is vendor 0x1e4c, 70 60 device 0x6070, then four zero bytes of
    // command and status, revision 01, and 30 03 0c for class 0x0c0330.
    EXPECT_EQ(head, (std::vector<unsigned>{0x4c, 0x1e, 0x70, 0x60, 0, 0, 0, 0, 0x01, 0x30, 0x03, 0x0c}));
    EXPECT_EQ(b[0x0e], 0x00u);
    EXPECT_EQ((std::vector<unsigned>(b.begin() + 0x2c, b.begin() + 0x30)), (std::vector<unsigned>{0x4c, 0x1e, 0x06, 0x93}));
    EXPECT_EQ(b[0x92], 0x12u);
    EXPECT_EQ(b[0xe0], 0x00u);  // the mailbox is idle
    b = config_bytes(lspci({"-xxx", "-s", "00:00.0"}).out);
    ASSERT_EQ(b.size(), 256u);
    EXPECT_EQ(b[0x0e], 0x80u);
    EXPECT_EQ(b[0x08], 0x02u);
}

TEST_F(TwinTest, SetpciReadsTheLinkByteAndCarriesAMailboxRequest) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("setpci")) GTEST_SKIP() << "setpci is not installed";
    EXPECT_EQ(setpci("03:00.0", {"92.b"}).out, "12\n");
    EXPECT_EQ(setpci("03:00.0", {"e0.b"}).out, "00\n");
    // READ_MEMORY of 6 bytes of space 8 at 0x80 (the running version), in two halves.
    EXPECT_EQ(setpci("03:00.0", {"f8.l=00060840", "fc.l=00000080", "e0.b=02"}).status, 0);
    // The second half carries no data, so both words are 0 and appear as d0 and d1 in the trace.
    // e0 is written last, after the words it hands over.
    EXPECT_EQ(setpci("03:00.0", {"f8.l=00000000", "fc.l=00000000", "e0.b=02"}).status, 0);
    // The first reply echoes the first half; the second holds the data.
    EXPECT_EQ(setpci("03:00.0", {"e0.b", "f0.l", "f4.l"}).out, "01\n00060840\n00000080\n");
    // Writing 1 to e0 takes the first reply, and the second becomes readable in the same words.
    EXPECT_EQ(setpci("03:00.0", {"e0.b=01"}).status, 0);
    // Low byte first, f0 = 01180219 is 19 02 18 01 and f4 = 0302 is 02 03: together the fw_version
    // of the machine file, 19 02 18 01 02 03.
    EXPECT_EQ(setpci("03:00.0", {"e0.b", "f0.l", "f4.w"}).out, "01\n01180219\n0302\n");
    EXPECT_EQ(setpci("03:00.0", {"e0.b=01"}).status, 0);
    EXPECT_EQ(setpci("03:00.0", {"e0.b"}).out, "00\n");
    EXPECT_EQ(twin.stop(), 0);
    // Two halves on the mailbox, but one request in the trace, and the plain reads of 92 and e0
    // add none.
    EXPECT_EQ(twincase::requests_of(dir.read("trace.txt")),
              "03:00.0 READ_MEMORY space=0x08 len=6 addr=0x00000080 d0=0x00000000 d1=0x00000000\n");
}

TEST_F(TwinTest, WritesToOtherFunctionsAreIgnoredAndAbsentOffsetsEndTheFile) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("setpci")) GTEST_SKIP() << "setpci is not installed";
    EXPECT_EQ(setpci("00:00.0", {"00.l=12345678"}).status, 0);
    // Device and vendor in one word: 0x1237 above 0x8086, as before the write, which setpci still
    // reports as done.
    EXPECT_EQ(setpci("00:00.0", {"00.l"}).out, "12378086\n");
    std::ifstream f(sys() + "/devices/0000:00:00.0/config", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The read runs until the file ends, so a size of 256 shows that nothing is served beyond it.
    EXPECT_EQ(all.size(), 256u);
}

// ---- The attribute files ----

TEST_F(TwinTest, AttributeFilesAreWrittenAsTheKernelWritesThem) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    TempDir& d = dir;
    auto attr = [&](const std::string& name) { return d.read("sys/devices/0000:03:00.0/" + name); };
    EXPECT_EQ(attr("vendor"), "0x1e4c\n");
    EXPECT_EQ(attr("device"), "0x6070\n");
    EXPECT_EQ(attr("class"), "0x0c0330\n");
    EXPECT_EQ(attr("revision"), "0x01\n");
    EXPECT_EQ(attr("subsystem_vendor"), "0x1e4c\n");
    EXPECT_EQ(attr("subsystem_device"), "0x9306\n");
    EXPECT_EQ(attr("irq"), "0\n");
    std::string rows;
    // The machine file gives no address ranges, so each of the 13 rows is a start, an end and
    // flags of zero.
    for (int i = 0; i < 13; ++i) rows += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
    EXPECT_EQ(attr("resource"), rows);
    EXPECT_EQ(d.read("sys/devices/0000:00:00.1/class"), "0x060100\n");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(sys() + "/devices"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0000:00:00.0", "0000:00:00.1", "0000:03:00.0", "0000:04:00.0"}));
}

// ---- Driver links, bind and unbind ----

int write_file(const std::string& path, const std::string& text) {
    // Returns 0 or the errno of the open or the write. No O_CREAT: a missing bind file has to show
    // as an error, not as a new file.
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return errno;
    // One call for the whole name, since the answer to a bind or unbind is the result of this
    // write.
    ssize_t n = ::write(fd, text.data(), text.size());
    // Saved before close(), which may set errno itself.
    int e = n == static_cast<ssize_t>(text.size()) ? 0 : errno;
    ::close(fd);
    return e;
}

std::string link_of(const std::string& path) {
    std::error_code ec;
    auto t = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : t.string();
}

TEST_F(TwinTest, UnbindRemovesTheDriverLinkAndBindRestoresIt) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dev = sys() + "/devices/0000:03:00.0/driver";
    const std::string drv = sys() + "/drivers/xhci_hcd";
    // Relative to the folder that holds the link: from devices/0000:03:00.0, two levels up is the
    // mount root.
    EXPECT_EQ(link_of(dev), "../../drivers/xhci_hcd");
    EXPECT_EQ(link_of(drv + "/0000:03:00.0"), "../../devices/0000:03:00.0");
    EXPECT_TRUE(std::filesystem::equivalent(dev, drv));

    EXPECT_EQ(write_file(drv + "/unbind", "0000:03:00.0\n"), 0);
    // symlink_status looks at the link itself; a plain exists() would also be false for a link
    // left dangling.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dev)));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(drv + "/0000:03:00.0")));
    if (have("lspci")) {
        EXPECT_EQ(lspci({"-k", "-s", "03:00.0"}).out.find("Kernel driver"), std::string::npos);
    }
    EXPECT_EQ(write_file(drv + "/unbind", "0000:03:00.0"), ENODEV);  // not bound any more

    EXPECT_EQ(write_file(drv + "/bind", "0000:03:00.0"), 0);
    EXPECT_EQ(link_of(dev), "../../drivers/xhci_hcd");
    EXPECT_EQ(write_file(drv + "/bind", "0000:03:00.0\n"), EBUSY);    // already bound
    EXPECT_EQ(write_file(drv + "/bind", "0000:04:00.0\n"), ENODEV);   // not this driver's
    EXPECT_EQ(write_file(drv + "/unbind", "0000:09:00.0\n"), ENODEV); // no such function
    EXPECT_FALSE(std::filesystem::exists(sys() + "/devices/0000:04:00.0/driver"));
    // The configuration space answers whether or not a driver is bound.
    EXPECT_EQ(dir.read("sys/devices/0000:03:00.0/vendor"), "0x1e4c\n");
}

// ---- One kernel call per configuration access ----

TEST_F(TwinTest, EachConfigurationAccessIsOneSystemCallAndOneAccessOfTheMachine) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!have("strace")) GTEST_SKIP() << "strace is not installed";
    // LeakSanitizer cannot run under ptrace; the sanitizer build keeps its other checks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Added after the caller's own options, so those stay in force; -E hands the result to the
    // traced program.
    std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
    auto r = run("/usr/bin/strace", {"-f", "-qq", "-y", "-e", "trace=pread64,pwrite64", "-o", dir.file("calls.txt"),
                                     "-E", asan_options, testsupport::bin("KVX9306FWDL"), "/D"},
                 dir.path(), {{"KVX_SYSFS_PATH", sys()}, {"KVX_LOCK_FILE", dir.file("run.lock")}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(twin.stop(), 0);
    std::istringstream calls(dir.read("calls.txt"));
    int n = 0;
    for (std::string line; std::getline(calls, line);) {
        // -y adds the file's path to each descriptor, which is how calls on a config file are told
        // from other reads and writes.
        if (line.find("/config>") == std::string::npos) continue;
        ++n;
        // One access of 1, 2 or 4 bytes, carried out whole.
        EXPECT_TRUE(line.find(", 1, ") != std::string::npos || line.find(", 2, ") != std::string::npos ||
                    line.find(", 4, ") != std::string::npos)
            << line;
        // The result must be the byte count; a refused call prints ) = -1 and fails here.
        EXPECT_TRUE(line.find(") = 1") != std::string::npos || line.find(") = 2") != std::string::npos ||
                    line.find(") = 4") != std::string::npos)
            << line;
    }
    // The twin makes two port accesses (address, data) per access it serves.
    std::string trace = dir.read("trace.txt");
    unsigned long ports = 0;
    size_t at = trace.find("stats ports=");
    ASSERT_NE(at, std::string::npos) << trace;
    // The text stats ports= is 12 characters long, so the number starts at at + 12, and strtoul
    // stops after its last digit.
    ports = std::strtoul(trace.c_str() + at + 12, nullptr, 10);
    // Without a lower bound, 0 calls and 0 ports would pass the comparison below.
    EXPECT_GT(n, 100);
    EXPECT_EQ(static_cast<unsigned long>(n) * 2, ports);
}

// ---- Lock, signals, bad input ----

TEST_F(TwinTest, ASecondTwinOrAnInProcessRunOfTheSameMachineIsRefused) {
    mount();
    if (IsSkipped() || HasFatalFailure()) return;
    // A different mount point, so the refusal comes from the lock on the machine file and not from
    // the folder.
    auto r = run("kvx9306sim", {"mount", dir.file("machine.ini"), dir.file("other")}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("kvx9306sim: another run holds the lock on " + dir.file("machine.ini")), std::string::npos)
        << r.err;
    EXPECT_FALSE(testsupport::is_mounted(dir.file("other")));
    // An in-process run on the machine file the twin serves is refused as well.
    r = run("KVX9306FWDL", {"/D"}, dir.path(), {{"KVX_SIM", dir.file("machine.ini")}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

TEST(TwinSignals, SigintUnmountsAndKeepsTheRomChange) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    TempDir dir;
    dir.write("machine.ini", "[pci 02:00.0]\nvendor = 0x1e4c\ndevice = 0x7080\nrom = ctl.rom\n");
    // 0x20000 bytes is 128K; filled with 0, so that the blanking to 0xff by /F shows.
    dir.write("ctl.rom", std::string(0x20000, '\0'));
    Twin twin;
    std::string error;
    ASSERT_TRUE(twin.start(dir.file("machine.ini"), dir.file("sys"), {}, error)) << error;
    auto r = run("KVX9306FWDL", {"/F"}, dir.path(),
                 {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_LOCK_FILE", dir.file("run.lock")}});
    EXPECT_EQ(r.status, 0) << r.out;
    // Sent to the twin itself in place of stop(), after /F has ended; wait() then gives its exit
    // status, and 0 means the signal counts as a normal end.
    ASSERT_EQ(::kill(twin.pid(), SIGINT), 0);
    EXPECT_EQ(twin.wait(), 0) << twin.err();
    EXPECT_FALSE(testsupport::is_mounted(dir.file("sys")));
    EXPECT_TRUE(dir.read("ctl.rom") == std::string(0x20000, '\xff'));
}

TEST(TwinErrors, BadMachineFileEndsWithStatus2AndMountsNothing) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    TempDir dir;
    // 0x1000000 is one above the largest 24-bit class, 0xffffff, and stands in the fourth line,
    // hence machine.ini:4 in the message.
    dir.write("machine.ini", "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\nclass = 0x1000000\n");
    ::mkdir(dir.file("sys").c_str(), 0755);
    auto r = run("kvx9306sim", {"mount", dir.file("machine.ini"), dir.file("sys")}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("machine.ini:4: bad value '0x1000000' for key 'class'"), std::string::npos) << r.err;
    EXPECT_FALSE(testsupport::is_mounted(dir.file("sys")));

    // A good machine file now, so the fault left is the mount point, whose parent does not exist.
    // That ends with 1, where bad input ends with 2.
    dir.write("machine.ini", "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n");
    r = run("kvx9306sim", {"mount", dir.file("machine.ini"), dir.file("missing/sys")}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kvx9306sim: cannot mount"), std::string::npos) << r.err;

    r = run("kvx9306sim", {"mount", dir.file("machine.ini")}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    r = run("kvx9306sim", {"frobnicate"}, dir.path());
    EXPECT_EQ(r.status, 2);
    // The usage errors of our own programs have one shape.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"frobnicate"}, {"mount", "--cpu", "x", "m", "d"}, {"dump"}, {}}) {
        r = run("kvx9306sim", args, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("kvx9306sim: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with("\nTry 'kvx9306sim --help' for more information.\n")) << r.err;
    }
}

// Root's mount follows a symbolic link: a link another user planted at the
// mount point, or a folder whose owner could put one there, is refused and
// nothing is mounted anywhere.
TEST(Twin, MountPointOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    TempDir dir;
    dir.write("machine.ini", "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x1237\n");
    std::filesystem::create_directories(dir.file("target"));
    std::filesystem::create_directory_symlink(dir.file("target"), dir.file("link"));
    // lchown changes the link and not its target, so target stays root's and just the owner of the
    // link is foreign.
    ASSERT_EQ(::lchown(dir.file("link").c_str(), 65534, 65534), 0);
    ::mkdir(dir.file("theirs").c_str(), 0755);
    ASSERT_EQ(::chown(dir.file("theirs").c_str(), 65534, 65534), 0);
    struct Case {
        const char* at;
        std::string line;
    };
    const Case cases[] = {
        {"link", "the folder " + dir.file("link") + " is a symbolic link of user 65534, neither this user (0) nor "
                 "root; remove it so that a run can make the folder itself"},
        {"theirs", "the folder " + dir.file("theirs") + " belongs to user 65534, neither this user (0) nor root; "
                   "remove it or give it to this user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        auto r = run("kvx9306sim", {"mount", dir.file("machine.ini"), dir.file(c.at)}, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvx9306sim: cannot mount " + dir.file(c.at) + ": " + c.line + "\n");
        EXPECT_FALSE(testsupport::is_mounted(dir.file(c.at)));
        // A mount through link would land on target, so the folder behind it is checked too.
        EXPECT_FALSE(testsupport::is_mounted(dir.file("target")));
    }
}

}  // namespace
