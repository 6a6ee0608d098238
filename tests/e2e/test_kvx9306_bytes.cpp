// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 --json with names that are not UTF-8 (Linux allows any byte but
// '/' and NUL): the document is still one JSON document, and each such byte
// comes back from Python's surrogateescape, as the Ansible module reads it,
// as the byte it was. An update whose backup folder has such a name reports
// its success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

namespace {

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

// Every string of the document, back to bytes with surrogateescape, one a
// line; "NOT JSON" when Python cannot read it as one document.
const char* kStrings = R"(
import json, sys
try:
    doc = json.loads(sys.stdin.buffer.read().decode('utf-8', 'surrogateescape'))
except ValueError:
    print('NOT JSON'); sys.exit(0)
def walk(v):
    if isinstance(v, str): yield v
    elif isinstance(v, dict):
        for k, x in v.items(): yield k; yield from walk(x)
    elif isinstance(v, list):
        for x in v: yield from walk(x)
out = sys.stdout.buffer
for s in walk(doc): out.write(s.encode('utf-8', 'surrogateescape') + b'\n')
print('RESULT', doc['hosts'][0]['result'] if doc['hosts'] else None, flush=True)
)";

std::string strings_of(const RunResult& r) {
    const std::string python = "/usr/bin/python3";
    RunResult p = testsupport::run(python, {"-c", kStrings}, "", {}, r.out);
    EXPECT_EQ(p.status, 0) << p.err;
    return p.out;
}

struct Rig {
    Bench bench{{Ctl{}}};
    Rig() {
        auto image = testsupport::make_image({});
        bench.dir.write("fw\xe9.bin", std::string(image.begin(), image.end()));
    }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("kvx9306", args, bench.dir.path(), {{"KVX_SIM", bench.dir.file("machine.ini")}});
    }
};

TEST(Kvx9306Bytes, NamesThatAreNotUtf8ComeBackByteForByte) {
    if (testsupport::which("python3").empty() && ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "python3 is not installed";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string name;  // the bytes that must come back in some string
    };
    const std::string bad = "\xe9";           // Latin-1 e acute, alone
    const std::string cut = "\xe2\x82";       // a UTF-8 sequence cut short
    const std::string surrogate = "\xed\xa0\x80";  // a surrogate, never valid UTF-8
    const std::string fine = "\xc3\xa9";      // valid UTF-8 stays as it is
    const Case cases[] = {
        {{"--json", "verify", "missing" + bad + ".bin"}, 2, "missing" + bad + ".bin"},
        {{"--json", "verify", "missing" + cut + ".bin"}, 2, "missing" + cut + ".bin"},
        {{"--json", "verify", "missing" + surrogate + ".bin"}, 2, "missing" + surrogate + ".bin"},
        {{"--json", "verify", "missing" + fine + ".bin"}, 2, "missing" + fine + ".bin"},
        {{"--json", "upd" + bad + "te", "fw.bin"}, 2, "upd" + bad + "te"},
        {{"--json", "--device", "0" + bad + ":00.0", "list"}, 2, "0" + bad + ":00.0"},
        {{"--json", "--log", "no" + bad + "/log", "list"}, 2, "no" + bad + "/log"},
        {{"--json", "check", "--config", "cfg" + bad}, 2, "cfg" + bad},
        {{"--json", "update", "--yes", "fw" + bad + ".bin", "--backup-dir", "file" + bad + "/bk"}, 2,
         "file" + bad + "/bk"},
    };
    Rig rig;
    rig.bench.dir.write("file" + bad, "");  // no folder can be made below it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        RunResult r = rig.run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err << r.out;
        EXPECT_EQ(r.signal, 0);
        const std::string strings = strings_of(r);
        EXPECT_NE(strings.find(c.name), std::string::npos) << strings << r.out;
    }
}

// The worst case: the ROM is written and the backup kept in a folder whose
// name is not UTF-8, and the document says so.
TEST(Kvx9306Bytes, UpdateWithSuchABackupFolderReportsItsSuccess) {
    Rig rig;
    ASSERT_EQ(::mkdir(rig.bench.dir.file("bk\xe9").c_str(), 0755), 0);
    RunResult r = rig.run({"--json", "update", "--yes", "fw\xe9.bin", "--backup-dir", "bk\xe9"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("\\udce9"), std::string::npos) << r.out;
    const std::string strings = strings_of(r);
    EXPECT_NE(strings.find("RESULT updated"), std::string::npos) << strings;
    // The backup path in the document names the file that is there.
    size_t at = strings.find("bk\xe9/");
    ASSERT_NE(at, std::string::npos) << strings;
    const std::string path = strings.substr(at, strings.find('\n', at) - at);
    struct stat st {};
    EXPECT_EQ(::stat(rig.bench.dir.file(path).c_str(), &st), 0) << path;
    EXPECT_EQ(static_cast<uint32_t>(st.st_size), rig.bench.ctls[0].flash_size);
}

}  // namespace
