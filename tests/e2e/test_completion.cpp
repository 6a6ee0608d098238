// SPDX-License-Identifier: GPL-2.0-or-later
// The bash completion script, run by bash itself: what each program's
// completion offers for a command line, device addresses from a fake sysfs
// folder and from a machine file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

using testsupport::run;
using testsupport::RunResult;
using testsupport::source_path;
using testsupport::TempDir;

namespace {

const std::string kScript = source_path("contrib/bash-completion/kvx9306.bash");

// Completes `line` (the cursor at its end) as bash would: the function that
// the script registered for the line's program, with COMP_* set. Returns
// the candidates one per line, sorted.
std::string complete(const std::string& line, const std::string& cwd, const std::map<std::string, std::string>& env = {}) {
    const std::string script =
        "source \"$1\" || exit 3\n"
        "COMP_LINE=$2; COMP_POINT=${#COMP_LINE}\n"
        "COMP_WORDBREAKS=$' \\t\\n\"\\'><=;|&(:'\n"  // bash's own default
        "read -ra w <<<\"$COMP_LINE\"\n"
        "for prog in \"${w[@]}\"; do [[ $prog == *=* ]] || break; done\n"
        "spec=$(complete -p \"$prog\") || exit 4\n"
        "read -r _ _ func _ <<<\"$spec\"\n"
        "\"$func\" \"$prog\" \"\" \"\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
    RunResult r = run("/bin/bash", {"--norc", "--noprofile", "-c", script, "bash", kScript, line}, cwd, env);
    EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
    EXPECT_EQ(r.err, "") << line;
    return r.out == "\n" ? "" : r.out;
}

// A sysfs PCI folder of plain files: two controllers, one other 0x1E4C
// function and a function of another vendor.
void fake_sysfs(const TempDir& dir) {
    const std::vector<std::vector<std::string>> functions = {
        {"0000:03:00.0", "0x1e4c", "0x6070"},
        {"0000:0a:00.1", "0x1e4c", "0x708c"},
        {"0000:05:00.0", "0x1e4c", "0x1234"},
        {"0000:00:1f.0", "0x8086", "0x2918"},
    };
    for (const auto& f : functions) {
        std::filesystem::create_directories(dir.file("sys/devices/" + f[0]));
        dir.write("sys/devices/" + f[0] + "/vendor", f[1] + "\n");
        dir.write("sys/devices/" + f[0] + "/device", f[2] + "\n");
    }
}

TEST(Completion, EveryProgramHasOne) {
    for (const char* prog : {"KVX9306FWDL", "pcimatch", "kvx9306img", "kvx9306sim", "kvx9306"}) {
        SCOPED_TRACE(prog);
        RunResult r = run("/bin/bash", {"--norc", "--noprofile", "-c", "source \"$1\" && complete -p \"$2\"", "bash",
                                        kScript, prog},
                          "/");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("complete -F ", 0), 0u) << r.out;
    }
}

TEST(Completion, OptionsAndArguments) {
    TempDir dir;
    dir.write("fw607.bin", "x");
    dir.write("fw708.bin", "x");
    dir.write("notes.txt", "x");
    std::filesystem::create_directory(dir.file("backups"));
    struct Case {
        std::string line, expected;
    };
    const std::vector<Case> cases = {
        {"KVX9306FWDL ", "/A\n/B\n/C\n/D\n/E\n/F\n/L\n/P\n/T\n/U\n/V\n"},
        {"KVX9306FWDL /D", "/D\n"},
        {"KVX9306FWDL -", "-A\n-B\n-C\n-D\n-E\n-F\n-L\n-P\n-T\n-U\n-V\n"},
        {"KVX9306FWDL /U fw", "fw607.bin\nfw708.bin\n"},
        {"KVX9306FWDL -u n", "notes.txt\n"},
        {"KVX9306FWDL /L ", ""},
        {"pcimatch ", "6070\n6071\n6072\n7080\n708c\n"},
        {"pcimatch 6070 ", "1e4c\n"},
        {"pcimatch 6070 1e4c 9306 ", "1e4c\n"},
        {"kvx9306img ", "--help\n--version\nbuild\ncab\ncustomize\ninfo\nmetadata\n"},
        {"kvx9306img cab fw607.bin --u", "--update-contact\n--urgency\n"},
        {"kvx9306img cab fw607.bin --homepage ", ""},
        {"kvx9306img cab fw607.bin --urgency ", "critical\nhigh\nlow\nmedium\n"},
        {"kvx9306img cab fw607.bin --release-notes n", "notes.txt\n"},
        {"kvx9306img info fw6", "fw607.bin\n"},
        {"kvx9306img build --family ", "607\n708\n"},
        {"kvx9306img build --c", "--code\n--code-size\n"},
        {"kvx9306img customize fw607.bin --s", "--ssid\n--svid\n"},
        {"kvx9306sim ", "--help\n--version\ncapture\ndump\nimport\nmount\n"},
        {"kvx9306sim mount n", "notes.txt\n"},
        {"kvx9306sim mount notes.txt b", "backups\n"},
        {"kvx9306 ", "--device\n--help\n--json\n--log\n--parts\n--state-dir\n--version\nbackup\ncheck\nhistory\nlist\nmetrics\n"
                     "report\nrestore\nresume\nstation\nupdate\nverify\n"},
        {"kvx9306 --json list --format ", "fwupd\n"},
        {"kvx9306 report --sign-c", "--sign-cert\n"},
        {"kvx9306 --parts n", "notes.txt\n"},
        {"kvx9306 --parts notes.txt update fw607.cab --trust b", "backups\n"},
        {"kvx9306 verify fw607.cab --t", "--trust\n"},
        {"kvx9306 metrics --e", "--expect-image\n--expect-version\n"},
        {"kvx9306 metrics --textfile b", "backups\n"},
        {"kvx9306 --json update fw7", "fw708.bin\n"},
        {"kvx9306 update fw607.bin --d", "--device\n--dry-run\n"},
        {"kvx9306 verify fw607.bin --c", "--config\n"},
        {"kvx9306 update fw607.bin --config n", "notes.txt\n"},
        {"kvx9306 -d 03:00.0 backup -o b", "backups\n"},
        {"kvx9306 backup --output b", "backups\n"},
        {"kvx9306 check --c", "--config\n"},
        {"kvx9306 restore n", "notes.txt\n"},
        {"kvx9306 restore notes.txt --f", "--force\n"},
        {"kvx9306 resume --r", "--restore\n--rollback-on-failure\n"},
        {"kvx9306 resume --jobs ", ""},
        {"kvx9306 station fw607.bin --s", "--screen\n--serial\n--serials\n--slots\n--state-dir\n--station-id\n"},
        {"kvx9306 station fw607.bin --records b", "backups\n"},
        {"kvx9306 station fw607.bin --serials n", "notes.txt\n"},
        {"kvx9306 station fw607.bin --slots ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(complete(c.line, dir.path()), c.expected) << c.line;
}

// What kvx9306img's completion offers after each command is what that
// command's own --help lists, no more, no less.
TEST(Completion, Kvx9306imgOffersTheOptionsOfEachCommandsHelp) {
    if (!std::filesystem::exists(testsupport::bin("kvx9306img"))) GTEST_SKIP() << "kvx9306img is not built";
    TempDir dir;
    for (const std::string command : {"build", "customize", "cab", "metadata"}) {
        SCOPED_TRACE(command);
        RunResult help = run("kvx9306img", {command, "--help"}, dir.path());
        ASSERT_EQ(help.status, 0);
        std::vector<std::string> names;
        const size_t from = help.out.find("\nOptions:\n");
        ASSERT_NE(from, std::string::npos) << help.out;
        std::istringstream lines(help.out.substr(from + 10));
        for (std::string line; std::getline(lines, line) && !line.empty();) {
            if (line.rfind("  -", 0) != 0) continue;  // a description's second line
            std::istringstream words(line.substr(2, line.find(' ', 2) - 2));
            for (std::string name; std::getline(words, name, ',');)
                if (name != "-h" && name != "--help") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        std::string want;
        for (const std::string& n : names) want += n + "\n";
        EXPECT_EQ(complete("kvx9306img " + command + " fw.bin -", dir.path()), want);
    }
}

// What kvx9306 --help (or CMD --help) lists: the long options of its
// Options section and the names of its Subcommands section.
struct HelpLists {
    std::set<std::string> options, commands;
};

HelpLists help_lists(const std::vector<std::string>& args) {
    RunResult r = run(std::string(KVX_BIN_DIR) + "/kvx9306", args, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    HelpLists out;
    std::istringstream in(r.out);
    std::string line, section;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != ' ') {
            section = line;
            continue;
        }
        std::istringstream words(line);
        std::string first;
        if (!(words >> first)) continue;
        if (section == "Subcommands:") out.commands.insert(first);
        if (section != "Options:") continue;
        std::istringstream names(first);
        for (std::string name; std::getline(names, name, ',');)
            if (name.rfind("--", 0) == 0) out.options.insert(name);
    }
    return out;
}

std::string lines_of(const std::set<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += w + "\n";
    return out;
}

// The commands and options the completion offers are those the program
// takes, read from its --help: a command or option added to one and not to
// the other fails here. So is the man page's list of commands.
TEST(Completion, Kvx9306OffersWhatTheProgramTakes) {
    if (!std::filesystem::exists(std::string(KVX_BIN_DIR) + "/kvx9306")) GTEST_SKIP() << "kvx9306 is not built";
    TempDir dir;
    const HelpLists top = help_lists({"--help"});
    ASSERT_GE(top.commands.size(), 8u);
    std::set<std::string> first = top.options;
    first.insert(top.commands.begin(), top.commands.end());
    EXPECT_EQ(complete("kvx9306 ", dir.path()), lines_of(first));
    for (const std::string& command : top.commands) {
        SCOPED_TRACE(command);
        // The options before the command hold after it too; --version is the program's alone.
        std::set<std::string> expected = help_lists({command, "--help"}).options;
        for (const std::string& o : top.options)
            if (o != "--version") expected.insert(o);
        EXPECT_EQ(complete("kvx9306 " + command + " --", dir.path()), lines_of(expected));
    }
    // The page's COMMANDS section: a tag per command, its name first.
    std::ifstream page(source_path("docs/man/kvx9306.8.in"));
    std::set<std::string> listed;
    bool in_commands = false, tag = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) in_commands = line == ".SH COMMANDS";
        if (!in_commands) continue;
        if (tag) {
            std::istringstream words(line);
            std::string macro, name;
            words >> macro >> name;
            listed.insert(name);
        }
        tag = line == ".TP";
    }
    EXPECT_EQ(lines_of(listed), lines_of(top.commands));
}

// bash inserts only what follows the last ':' of the word, so that part is
// what the completion hands back once the word holds a ':'.
TEST(Completion, DeviceAddressesFromTheSysfsFolder) {
    TempDir dir;
    fake_sysfs(dir);
    const std::map<std::string, std::string> env = {{"KVX_SYSFS_PATH", dir.file("sys")}};
    struct Case {
        std::string line, expected;
    };
    const std::vector<Case> cases = {
        // /P reaches any function of the vendor, in KVX9306FWDL's hex form.
        {"KVX9306FWDL /P ", "3:0:0\n5:0:0\na:0:1\n"},
        {"KVX9306FWDL /p a", "a:0:1\n"},
        {"KVX9306FWDL /P 3:", "0:0\n"},
        // --device offers the supported controllers, in lspci notation.
        {"kvx9306 --device ", "03:00.0\n0a:00.1\n"},
        {"kvx9306 --device 0a", "0a:00.1\n"},
        {"kvx9306 --device 0000:", "03:00.0\n0a:00.1\n"},
        {"kvx9306 list --device 03:0", "00.0\n"},
        {"kvx9306 -d 0", "03:00.0\n0a:00.1\n"},
        {"kvx9306sim capture --device ", "03:00.0\n0a:00.1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(complete(c.line, dir.path(), env), c.expected) << c.line;
}

TEST(Completion, DeviceAddressesFromTheMachineFile) {
    TempDir dir;
    fake_sysfs(dir);
    dir.write("m.ini",
              "[pci 00:00.0]\nvendor = 0x8086\ndevice = 0x29c0\n"
              "[pci 04:00.0]   ; a controller\nvendor = 7756\ndevice = 0x7080\n"
              "[pci 1F:00.0]\nvendor = 0x1E4C   # upper case\ndevice = 0x6072\n");
    const std::string sysfs = dir.file("sys");
    // KVX_SIM wins over the sysfs folder, in the environment or on the line.
    EXPECT_EQ(complete("KVX9306FWDL /P ", dir.path(), {{"KVX_SIM", dir.file("m.ini")}, {"KVX_SYSFS_PATH", sysfs}}),
              "1f:0:0\n4:0:0\n");
    EXPECT_EQ(complete("KVX_SIM=m.ini kvx9306 --device ", dir.path(), {{"KVX_SYSFS_PATH", sysfs}}), "04:00.0\n1f:00.0\n");
    EXPECT_EQ(complete("KVX_SIM=m.ini KVX_SIM_TRACE=t pcimatch ", dir.path()), "6070\n6071\n6072\n7080\n708c\n");
    // The demo machine, as the README's examples use it.
    EXPECT_EQ(complete("KVX9306FWDL /P ", dir.path(), {{"KVX_SIM", source_path("demo/machine.ini")}}),
              "1:0:0\n2:0:0\n3:0:0\n");
    // A machine file that cannot be read offers nothing, and says nothing.
    EXPECT_EQ(complete("KVX9306FWDL /P ", dir.path(), {{"KVX_SIM", dir.file("missing.ini")}}), "");
}

}  // namespace
