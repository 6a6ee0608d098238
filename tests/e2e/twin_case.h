// SPDX-License-Identifier: GPL-2.0-or-later
// One end-to-end case run twice: in-process on the simulated machine
// (KVX_SIM) and through the unmodified linux-sysfs back end against a
// mounted sysfs twin of the same machine (KVX_SYSFS_PATH). Both runs must
// print the same stdout bytes, end with the same status, leave the same
// files (ROMs, dumps) and send the same mailbox requests.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/fw_images.h"
#include "tests/support/run.h"
#include "tests/support/twin.h"

namespace twincase {

struct Case {
    std::string name;
    std::string machine;                       // machine.ini
    std::map<std::string, std::string> files;  // more files of the folder: ROMs, images, 9306FW.CFG
    std::vector<std::string> args;
    int status;  // expected exit status (of both runs)
    std::string program = "KVX9306FWDL";
};

// A valid image of `family` (0: 607, 1: 708) as file bytes.
inline std::string image(uint8_t family, uint32_t code_size, uint32_t pad_to, uint8_t seed = 1) {
    testsupport::ImageRecipe s;
    if (family == 1) s.version = {0x20, 0x01, 0x15, 0x70, 0x01, 0x02};  // fits chip byte 0x53
    s.family = family;
    s.code_size = code_size;
    s.pad_to = pad_to;
    s.seed = seed;
    std::vector<uint8_t> v = testsupport::make_image(s);
    return std::string(v.begin(), v.end());
}

const std::string k64K = "c2 20 10";   // the ID of a 64 KB part
const std::string k128K = "c2 20 11";  // the ID of a 128 KB part

// A controller's section with its flash part and its ROM file `rom`.
inline std::string controller(const std::string& bdf, const std::string& device, const std::string& flash_id,
                              const std::string& size, const std::string& rom, const std::string& extra = "") {
    return "[pci " + bdf + "]\nvendor = 0x1e4c\ndevice = " + device + "\nflash_id = " + flash_id +
           "\nflash_size = " + size + "\nrom = " + rom + "\n" + extra;
}

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The trace's request lines, without the stats line (port counts and
// time differ between the two clocks).
inline std::string requests_of(const std::string& trace) {
    std::istringstream in(trace);
    std::string out, line;
    while (std::getline(in, line))
        if (line.rfind("stats ", 0) != 0) out += line + "\n";
    return out;
}

// "0000:BB:DD.F" of every section of `machine` with a `driver` key.
inline std::vector<std::string> bound_functions(const std::string& machine) {
    std::vector<std::string> names;
    std::istringstream in(machine);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.rfind("[pci ", 0) == 0) current = "0000:" + line.substr(5, 7);
        else if (line.rfind("driver = ", 0) == 0) names.push_back(current);
    }
    return names;
}

struct Outcome {
    testsupport::RunResult run;
    std::map<std::string, std::string> files;  // every file left in the folder
    std::string requests;
};

inline std::map<std::string, std::string> files_of(const testsupport::TempDir& dir,
                                                   const std::vector<std::string>& skip) {
    std::map<std::string, std::string> files;
    for (const std::string& n : dir.list()) {
        bool skipped = false;
        for (const std::string& s : skip) skipped = skipped || n == s;
        if (!skipped) files[n] = dir.read(n);
    }
    return files;
}

inline void prepare(const testsupport::TempDir& dir, const Case& c) {
    dir.write("machine.ini", c.machine);
    for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
}

inline Outcome in_process(const Case& c) {
    testsupport::TempDir dir;
    prepare(dir, c);
    Outcome o;
    o.run = testsupport::run(c.program, c.args, dir.path(),
                             {{"KVX_SIM", dir.file("machine.ini")}, {"KVX_SIM_TRACE", dir.file("trace.txt")},
                              {"KVX_LOCK_FILE", dir.file("run.lock")}});
    o.requests = requests_of(dir.read("trace.txt"));
    o.files = files_of(dir, {"trace.txt", "run.lock"});
    return o;
}

// False when the twin did not come up (reported as a failure).
inline bool through_twin(const Case& c, Outcome& o) {
    testsupport::TempDir dir;
    prepare(dir, c);
    testsupport::Twin twin;
    std::string error;
    if (!twin.start(dir.file("machine.ini"), dir.file("sys"), {{"KVX_SIM_TRACE", dir.file("trace.txt")}}, error)) {
        ADD_FAILURE() << "twin did not mount: " << error;
        return false;
    }
    o.run = testsupport::run(c.program, c.args, dir.path(),
                             {{"KVX_SYSFS_PATH", dir.file("sys")}, {"KVX_LOCK_FILE", dir.file("run.lock")}});
    // A driver the run unbound is bound again when the run ends.
    for (const std::string& name : bound_functions(c.machine))
        EXPECT_TRUE(std::filesystem::is_symlink(dir.file("sys/devices/" + name + "/driver"))) << name;
    int twin_status = twin.stop();
    EXPECT_EQ(twin_status, 0) << twin.err();
    EXPECT_FALSE(testsupport::is_mounted(dir.file("sys")));
    o.requests = requests_of(dir.read("trace.txt"));
    o.files = files_of(dir, {"trace.txt", "run.lock", "sys", "sys.twin-stderr"});
    return true;
}

inline void expect_same(const Case& c) {
    const std::string& why = testsupport::twin_unavailable();
    if (!why.empty()) GTEST_SKIP() << "sysfs twin unavailable: " << why;
    Outcome local = in_process(c);
    ASSERT_EQ(local.run.status, c.status) << local.run.out << local.run.err;
    Outcome twin;
    if (!through_twin(c, twin)) return;
    EXPECT_EQ(twin.run.out, local.run.out);
    EXPECT_EQ(twin.run.status, local.run.status) << twin.run.err;
    EXPECT_EQ(twin.requests, local.requests);
    ASSERT_EQ(twin.files.size(), local.files.size());
    for (const auto& [name, bytes] : local.files) {
        auto it = twin.files.find(name);
        ASSERT_NE(it, twin.files.end()) << name;
        EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
}

// The table of a test program: INSTANTIATE_TEST_SUITE_P(Name, TwinTable,
// testing::Values(...), twincase::case_name).
class TwinTable : public testing::TestWithParam<Case> {};
TEST_P(TwinTable, SameAsInProcess) { expect_same(GetParam()); }
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(TwinTable);  // programs that only use the helpers

inline std::string case_name(const testing::TestParamInfo<Case>& p) { return p.param.name; }

}  // namespace twincase
