// SPDX-License-Identifier: GPL-2.0-or-later
// The man pages, judged by man itself: every page renders without a
// warning (as lintian runs it), holds the sections and values users look
// for, and KVX9306FWDL(8) lists exactly the flash parts the program knows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "lib/spirom/spi_models.h"
#include "programs/kvx9306/document/exit_codes.h"
#include "tests/support/run.h"

using testsupport::run;
using testsupport::RunResult;
using testsupport::source_path;
using testsupport::TempDir;

namespace fs = std::filesystem;

namespace {

const std::string kBuildDir = fs::path(KVX_BIN_DIR).parent_path().string();

bool have_man() { return fs::exists("/usr/bin/man"); }

// Every page: the built one where this build has its program, otherwise
// made here from its source with the build's generator, so a page is
// checked before its program lands.
std::map<std::string, std::string> pages(const TempDir& dir) {
    std::map<std::string, std::string> list;
    for (const auto& e : fs::directory_iterator(source_path("docs/man"))) {
        const std::string name = e.path().filename().string();
        if (name.size() < 4 || name.substr(name.size() - 3) != ".in") continue;
        const std::string page = name.substr(0, name.size() - 3);
        const std::string built = kBuildDir + "/man/" + page;
        if (fs::exists(built)) {
            list[page] = built;
            continue;
        }
        RunResult r = run(kBuildDir + "/tools/kvx_mangen", {e.path().string(), dir.file(page), KVX_VERSION}, "/");
        EXPECT_EQ(r.status, 0) << page << r.err;
        list[page] = dir.file(page);
    }
    return list;
}

// The page as man shows it, plain text at 80 columns.
std::string render(const std::string& path) {
    RunResult r = run("/usr/bin/man", {"-l", path}, "/", {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(r.status, 0) << path << r.err;
    return r.out;
}

// The body of one section: from its heading line to the next heading (the
// next line that starts in the first column).
std::string section(const std::string& text, const std::string& heading) {
    size_t at = text.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    at += heading.size() + 2;
    size_t end = at;
    while ((end = text.find('\n', end)) != std::string::npos && end + 1 < text.size() &&
           (text[end + 1] == ' ' || text[end + 1] == '\n'))
        ++end;
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Joins the lines of a rendered text into words, so that a phrase broken
// across lines is still found.
std::string words(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

TEST(ManPages, RenderWithoutWarnings) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const auto list = pages(dir);
    ASSERT_GE(list.size(), 7u);
    for (const auto& [page, path] : list) {
        SCOPED_TRACE(page);
        // The check lintian makes, and the plain one.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path},
              std::vector<std::string>{"--warnings", "-l", path}}) {
            RunResult r = run("/usr/bin/man", args, "/", {{"MANWIDTH", "80"}, {"LC_ALL", "C.UTF-8"}});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_FALSE(r.out.empty());
        }
    }
}

TEST(ManPages, ProgramPagesHaveEverySection) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const auto list = pages(dir);
    const std::vector<std::string> sections = {"NAME",        "SYNOPSIS", "DESCRIPTION", "OPTIONS",  "EXIT STATUS",
                                               "ENVIRONMENT", "FILES",    "REQUIREMENTS", "EXAMPLES", "SEE ALSO"};
    for (const char* page : {"KVX9306FWDL.8", "pcimatch.8", "kvx9306img.1", "kvx9306sim.1", "kvx9306.8"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(list.count(page));
        const std::string text = render(list.at(page));
        for (const auto& s : sections) EXPECT_NE(section(text, s), "") << s;
        const std::string env = section(text, "ENVIRONMENT");
        for (const char* var : {"KVX_SIM", "KVX_SIM_TRACE", "KVX_PCI_ACCESS", "KVX_SYSFS_PATH", "KVX_LOCK_FILE", "NO_COLOR"})
            EXPECT_NE(env.find(var), std::string::npos) << var;
        const std::string req = words(section(text, "REQUIREMENTS"));
        EXPECT_NE(req.find("root"), std::string::npos);
        EXPECT_NE(req.find("lockdown"), std::string::npos);
        EXPECT_NE(req.find("driver"), std::string::npos);
    }
    for (const char* page : {"9306FW.CFG.5", "kvx9306-machine.5"}) {
        SCOPED_TRACE(page);
        ASSERT_TRUE(list.count(page));
        const std::string text = render(list.at(page));
        for (const char* s : {"NAME", "DESCRIPTION", "FILES", "EXAMPLES", "SEE ALSO"}) EXPECT_NE(section(text, s), "") << s;
    }
}

// Every exit status each program can end with has its own entry.
TEST(ManPages, EveryExitStatusIsListed) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const auto list = pages(dir);
    // kvx9306's from the program's own list.
    std::vector<std::string> companion;
    for (int code : companion::kExitCodes) companion.push_back(std::to_string(code));
    const std::map<std::string, std::vector<std::string>> statuses = {
        {"KVX9306FWDL.8",
         {"0", "1", "2", "246", "247", "248", "249", "250", "251", "252", "253", "255"}},
        {"pcimatch.8", {"1 to 8", "1", "255"}},
        {"kvx9306img.1", {"0", "1", "2"}},
        {"kvx9306sim.1", {"0", "1", "2"}},
        {"kvx9306.8", companion},
    };
    for (const auto& [page, values] : statuses) {
        SCOPED_TRACE(page);
        const std::string text = "\n" + section(render(list.at(page)), "EXIT STATUS");
        // A tag starts its line; its text follows on the same line or the next.
        for (const auto& v : values) {
            const std::string tag = "\n       " + v;
            bool found = false;
            for (size_t at = text.find(tag); at != std::string::npos && !found; at = text.find(tag, at + 1)) {
                const std::string after = text.substr(at + tag.size(), 2);
                found = after[0] == '\n' || (after[0] == ' ' && !std::islower(static_cast<unsigned char>(after[1])));
            }
            EXPECT_TRUE(found) << v << "\n" << text;
        }
    }
}

// A run ended by a signal has no exit status of its own: the pages say
// which signals are caught and what happens to them.
TEST(ManPages, EveryCaughtSignalIsNamed) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const auto list = pages(dir);
    for (const char* page : {"KVX9306FWDL.8", "kvx9306.8"}) {
        SCOPED_TRACE(page);
        const std::string text = words(section(render(list.at(page)), "SIGNALS"));
        for (const char* name : {"SIGHUP", "SIGINT", "SIGQUIT", "SIGPIPE", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGALRM",
                                 "SIGVTALRM", "SIGPROF", "SIGXCPU", "SIGXFSZ"})
            EXPECT_NE(text.find(name), std::string::npos) << name;
        EXPECT_NE(text.find("time limit"), std::string::npos);
    }
}

TEST(ManPages, FlashPartsAreTheTableTheProgramSearches) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const std::string text = section(render(pages(dir).at("KVX9306FWDL.8")), "SUPPORTED FLASH PARTS");
    ASSERT_NE(text, "");
    size_t listed = 0;
    for (size_t i = 0; i < spi_models.size(); ++i) {
        const SpiModel& row = spi_models[i];
        // A row whose ID an earlier row always answers first is never chosen.
        bool shadowed = false;
        for (size_t j = 0; j < i; ++j) {
            const SpiModel& e = spi_models[j];
            shadowed |= e.id_opcode == row.id_opcode && e.id_arg == row.id_arg && e.id[0] == row.id[0] &&
                        e.id[1] == row.id[1] && (e.id[2] == 0xFF || e.id[2] == row.id[2]);
        }
        const std::string model = std::string(" ") + row.model + " ";
        if (shadowed) {
            EXPECT_EQ(text.find(model), std::string::npos) << row.model;
            continue;
        }
        char id[16];
        std::snprintf(id, sizeof id, "%02X %02X", row.id[0], row.id[1]);
        size_t at = text.find(model);
        ASSERT_NE(at, std::string::npos) << row.model;
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_NE(line.find(id), std::string::npos) << line;
        ++listed;
    }
    EXPECT_EQ(listed, spi_models.size() - 1);  // one row repeats an earlier ID
    // A 1020 KB part and a 64 KB one show their sizes.
    EXPECT_NE(text.find("1020 KB"), std::string::npos);
}

TEST(ManPages, TheToolPageSaysItsTextsAreKeptAsTheOriginals) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const std::string text = words(render(pages(dir).at("KVX9306FWDL.8")));
    EXPECT_NE(text.find("kept exactly as the original printed them, byte for byte, misspellings included"),
              std::string::npos);
    EXPECT_NE(text.find("batch files"), std::string::npos);
    // What users need and find nowhere else.
    for (const char* fact : {"/L 10 expects sixteen hosts", "at most ten hosts", "must be 0x70", "one blank"})
        EXPECT_NE(text.find(fact), std::string::npos) << fact;
    const std::string pcimatch = words(render(pages(dir).at("pcimatch.8")));
    EXPECT_NE(pcimatch.find("buses 0 to 14"), std::string::npos);
}

// Columns of a rendered line (UTF-8 continuation bytes take none).
size_t columns(const std::string& line) {
    size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

// Nothing man shows at 80 columns runs past them: examples included.
TEST(ManPages, EveryLineFitsEightyColumns) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    for (const auto& [page, path] : pages(dir)) {
        std::istringstream text(render(path));
        for (std::string line; std::getline(text, line);)
            EXPECT_LE(columns(line), 80u) << page << ": " << line;
    }
}

// whatis and apropos show "name (section) - description", the name padded
// to 20 columns; the NAME line must fit 80 columns so, or whatis cuts it.
TEST(ManPages, WhatisLinesFitEightyColumns) {
    TempDir dir;
    for (const auto& [page, path] : pages(dir)) {
        std::ifstream f(path);
        std::string line, name_line;
        while (std::getline(f, line)) {
            if (line == ".SH NAME" && std::getline(f, name_line)) break;
        }
        const size_t dash = name_line.find(" \\- ");
        ASSERT_NE(dash, std::string::npos) << page << ": " << name_line;
        std::string head = name_line.substr(0, dash) + " (" + page.substr(page.rfind('.') + 1) + ")";
        if (head.size() < 20) head.resize(20, ' ');
        const std::string whatis = head + " - " + name_line.substr(dash + 4);
        EXPECT_LE(whatis.size(), 80u) << page << ": " << whatis;
    }
}

// The part table is one block: no empty line between its heading and its
// last row (a table kept whole for a page breaks with one).
TEST(ManPages, ThePartTableHasNoEmptyLine) {
    if (!have_man()) GTEST_SKIP() << "man (man-db) is not installed";
    TempDir dir;
    const std::string text = section(render(pages(dir).at("KVX9306FWDL.8")), "SUPPORTED FLASH PARTS");
    const size_t head = text.find("Maker");
    const size_t last = text.find(spi_models.back().model);
    ASSERT_NE(head, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(text.substr(head, last - head).find("\n\n"), std::string::npos) << text.substr(head, last - head);
}

}  // namespace
