// SPDX-License-Identifier: GPL-2.0-or-later
// What kvx9306 loads and reads before its work: its digests (fwupd's GUIDs,
// the backups' SHA-256) are OpenSSL's without the system's configuration
// file, which is read only when OPENSSL_CONF names one; the GUIDs are the
// same either way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using testsupport::RunResult;

// LeakSanitizer cannot run under ptrace; the sanitizer build keeps its other checks.
std::string asan_without_leaks() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return std::string(asan ? asan : "") + ":detect_leaks=0";
}

TEST(Kvx9306Startup, OpenSslConfigurationIsReadOnlyWhenNamed) {
    if (testsupport::which("strace").empty()) GTEST_SKIP() << "strace is not installed";
    testsupport::TempDir dir;
    fwmachine::Ctl c;
    c.device = 0x7080;
    c.flash_id = "c8 40 11";
    c.flash_size = 128 * 1024;
    dir.write("machine.ini", fwmachine::machine({c}));
    dir.write(fwmachine::rom_name(c), std::string(128 * 1024, '\xff'));
    dir.write("own.cnf", "# an OpenSSL configuration of the user's own\n");
    auto traced = [&](const std::string& trace, std::map<std::string, std::string> env) {
        env["KVX_SIM"] = dir.file("machine.ini");
        env["KVX_STATE_DIR"] = dir.file("state");
        env["ASAN_OPTIONS"] = asan_without_leaks();
        return testsupport::run(testsupport::which("strace"),
                                {"-f", "-o", dir.file(trace), "-e", "trace=open,openat,openat2", testsupport::bin("kvx9306"),
                                 "--json", "list"},
                                dir.path(), env);
    };
    RunResult plain = traced("plain.txt", {});
    ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
    EXPECT_EQ(dir.read("plain.txt").find("openssl.cnf"), std::string::npos) << dir.read("plain.txt");
    RunResult named = traced("named.txt", {{"OPENSSL_CONF", dir.file("own.cnf")}});
    ASSERT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_NE(dir.read("named.txt").find(dir.file("own.cnf")), std::string::npos) << dir.read("named.txt");
    const auto a = nlohmann::json::parse(plain.out)["hosts"][0]["guids"];
    ASSERT_FALSE(a.empty()) << plain.out;
    EXPECT_EQ(a, nlohmann::json::parse(named.out)["hosts"][0]["guids"]);
    // The first GUID is the one fwupd documents for the device ID.
    EXPECT_EQ(a[0], "644c526d-51c8-5c49-8dc0-cd1402411f18") << a.dump();
}

}  // namespace
