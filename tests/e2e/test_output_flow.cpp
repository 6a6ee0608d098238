// SPDX-License-Identifier: GPL-2.0-or-later
// Output as it happens: under strace, every text of a /U reaches stdout in
// a write of its own as it is printed, "update host[1] firmware....." before
// the first erase request and the verdict after the last request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/run.h"

using fwmachine::Bench;
using fwmachine::Ctl;
using testsupport::RunResult;

namespace {

struct Write {
    bool to_stdout;  // else: to the trace file
    std::string text;  // as strace shows it (escaped, cut at -s)
};

TEST(OutputFlow, EachTextIsOneWriteAsItIsPrinted) {
    std::string strace = testsupport::which("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    Bench bench({Ctl{}});
    auto image = testsupport::make_image({});
    bench.dir.write("fw.bin", std::string(image.begin(), image.end()));
    const char* asan = std::getenv("ASAN_OPTIONS");
    RunResult r = testsupport::run(
        strace,
        {"-f", "-y", "-s", "64", "-e", "trace=write", "-o", bench.dir.file("st.txt"), "-E",
         std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0", testsupport::bin("KVX9306FWDL"), "/U",
         "fw.bin"},
        bench.dir.path(), {{"KVX_SIM", bench.dir.file("machine.ini")}, {"KVX_SIM_TRACE", bench.dir.file("t.txt")}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Write> writes;
    std::istringstream in(bench.dir.read("st.txt"));
    for (std::string line; std::getline(in, line);) {
        size_t call = line.find("write(");
        if (call == std::string::npos) continue;
        bool out = line.compare(call, 8, "write(1<") == 0;
        bool trace = line.find("/t.txt>") != std::string::npos;
        if (!out && !trace) continue;
        size_t q = line.find('"', call);
        size_t e = line.find("\", ", q + 1);
        writes.push_back({out, line.substr(q + 1, e - q - 1)});
    }
    std::vector<std::string> texts;
    size_t update_at = 0, verdict_at = 0, first_erase = 0, last_request = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        if (w.to_stdout) {
            texts.push_back(w.text);
            if (w.text == "update host[1] firmware.....") update_at = i;
            if (w.text == "PASS!!\\n\\n") verdict_at = i;
        } else if (w.text.rfind("03:00.0 ", 0) == 0) {
            if (first_erase == 0 && w.text.find(" ERASE_SPI_SECTOR ") != std::string::npos) first_erase = i;
            last_request = i;
        }
    }
    // The ten texts of a one-host update, each written once, whole.
    EXPECT_EQ(texts, (std::vector<std::string>{"\\n", "KVX9306Firmware Update Tool V1.2.3.3\\n\\n",
                                               "1 > Bus:0x03 Device:0x00 Function:0x00\\t",
                                               "SPI ROM,  Device[MX25x4006E]\\n", "Current   :", " 000000_00_00_00\\t",
                                               "Update to :", " 190218_01_02_03\\n", "update host[1] firmware.....",
                                               "PASS!!\\n\\n"}));
    ASSERT_GT(first_erase, 0u);
    EXPECT_LT(update_at, first_erase);
    EXPECT_GT(verdict_at, last_request);
    EXPECT_EQ(r.out, fwmachine::kTitle + fwmachine::host_line(1, 3, '\t') +
                         "SPI ROM,  Device[MX25x4006E]\nCurrent   : 000000_00_00_00\tUpdate to : 190218_01_02_03\n"
                         "update host[1] firmware.....PASS!!\n\n");
}

}  // namespace
