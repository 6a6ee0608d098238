// SPDX-License-Identifier: GPL-2.0-or-later
// Every tracked source file names its licence in an SPDX line near its top,
// and that licence is the one debian/copyright gives its path: the project
// GPL-2.0-or-later, the Ansible content GPL-3.0-or-later.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

using testsupport::source_path;

// Texts, not sources: the licences themselves, prose, package metadata
// whose formats have no comment line, and the fuzzers' seed inputs (data
// that must stay exactly as a user's file would be).
bool exempt(const std::string& path) {
    if (path.rfind("tests/fuzz/seeds/", 0) == 0) return true;
    // Recorded runs and their output, byte for byte.
    if (path.rfind("tests/replays/", 0) == 0) return true;
    // The OCP output schema, as published (MIT; its LICENSE file says so).
    if (path.rfind("tests/fixtures/ocp-output-schema/", 0) == 0) return true;
    static const std::vector<std::string> names = {"COPYING", "NEWS", "debian/changelog", "debian/control",
                                                   "debian/copyright", "debian/source/format"};
    for (const auto& n : names) {
        if (path == n || (path.size() > n.size() && path.compare(path.size() - n.size() - 1, std::string::npos,
                                                                 "/" + n) == 0))
            return true;
    }
    return path.size() > 3 && path.compare(path.size() - 3, 3, ".md") == 0;
}

std::vector<std::string> tracked_files(std::string* why) {
    std::vector<std::string> files;
    const std::string cmd = "git -C '" + source_path("") + "' ls-files -z 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *why = "git cannot be started";
        return files;
    }
    std::string cur;
    int c;
    while ((c = std::fgetc(p)) != EOF) {
        if (c == '\0') {
            files.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (::pclose(p) != 0 || files.empty()) *why = "not a git checkout (or git is missing)";
    return files;
}

// The identifier of the first SPDX line among the first ten lines, or "".
std::string spdx_of(const std::string& path) {
    std::ifstream f(source_path(path));
    std::string line;
    const std::string key = "SPDX-License-Identifier: ";
    for (int n = 0; n < 10 && std::getline(f, line); ++n) {
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        std::string id = line.substr(at + key.size());
        while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '*' || id.back() == '/'))
            id.pop_back();
        return id;
    }
    return "";
}

// debian/copyright's Files paragraphs in order; the last match wins.
struct FilesParagraph {
    std::vector<std::string> patterns;
    std::string licence;
};

std::vector<FilesParagraph> copyright_paragraphs() {
    std::ifstream f(source_path("debian/copyright"));
    std::vector<FilesParagraph> out;
    std::string line;
    FilesParagraph* cur = nullptr;
    while (std::getline(f, line)) {
        if (line.empty()) {
            cur = nullptr;
        } else if (line.rfind("Files:", 0) == 0) {
            out.push_back({});
            cur = &out.back();
            std::istringstream words(line.substr(6));
            for (std::string w; words >> w;) cur->patterns.push_back(w);
        } else if (cur != nullptr && line.rfind("License:", 0) == 0) {
            std::istringstream words(line.substr(8));
            words >> cur->licence;
        }
    }
    return out;
}

std::string copyright_licence(const std::vector<FilesParagraph>& paragraphs, const std::string& path) {
    std::string licence;
    for (const auto& p : paragraphs) {
        for (const auto& pattern : p.patterns) {
            // In the format, * matches any characters, slashes included.
            if (::fnmatch(pattern.c_str(), path.c_str(), 0) == 0) licence = p.licence;
        }
    }
    return licence;
}

std::string folder_licence(const std::string& path) {
    for (const char* top : {"contrib/ansible/", "tests/ansible/"}) {
        if (path.rfind(top, 0) == 0) return "GPL-3.0-or-later";
    }
    return "GPL-2.0-or-later";
}

TEST(Licence, EverySourceFileCarriesItsFoldersSpdxLine) {
    std::string why;
    const auto files = tracked_files(&why);
    if (!why.empty()) GTEST_SKIP() << why;
    const auto paragraphs = copyright_paragraphs();
    ASSERT_FALSE(paragraphs.empty()) << "debian/copyright has no Files paragraph";
    size_t checked = 0;
    for (const auto& path : files) {
        if (exempt(path)) continue;
        ++checked;
        const std::string want = folder_licence(path);
        EXPECT_EQ(spdx_of(path), want) << path << ": no SPDX line, or another licence, near the top";
        EXPECT_EQ(copyright_licence(paragraphs, path), want) << path << ": debian/copyright gives another licence";
    }
    EXPECT_GT(checked, 0u);
}

TEST(Licence, TheLicenceTextsAreThere) {
    struct Case {
        const char* file;
        const char* version_line;
    };
    for (const Case& c : {Case{"COPYING", "Version 2, June 1991"}, Case{"contrib/ansible/COPYING", "Version 3, 29 June 2007"}}) {
        std::ifstream f(source_path(c.file));
        std::stringstream text;
        text << f.rdbuf();
        EXPECT_NE(text.str().find("GNU GENERAL PUBLIC LICENSE"), std::string::npos) << c.file;
        EXPECT_NE(text.str().find(c.version_line), std::string::npos) << c.file;
    }
}

}  // namespace
