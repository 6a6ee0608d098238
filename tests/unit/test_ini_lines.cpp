// SPDX-License-Identifier: GPL-2.0-or-later
// The line reader of the INI-like files: what a line is, how numbers read,
// and where a file or a line is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/ini_lines.h"
#include "tests/support/run.h"

namespace {

std::vector<std::pair<int, std::string>> lines_of(const std::string& text, size_t line_max, std::string& error) {
    IniReader r{text, "f.conf", line_max};
    std::vector<std::pair<int, std::string>> out;
    std::string_view line;
    error.clear();
    if (!ini_check_text(r, error)) return out;
    while (ini_next(r, line, error)) out.emplace_back(r.line, std::string(line));
    return out;
}

TEST(IniLines, CommentsBlanksAndLineEnds) {
    std::string error;
    const auto got = lines_of("# head\n\n  a = 1 ; note\r\n\t[b]\t\nc=2#x\n;\nlast", 80, error);
    EXPECT_EQ(error, "");
    const std::vector<std::pair<int, std::string>> want{{3, "a = 1"}, {4, "[b]"}, {5, "c=2"}, {7, "last"}};
    EXPECT_EQ(got, want);
}

TEST(IniLines, LongLinesAndNulBytesAreRefusedWithTheirLine) {
    std::string error;
    lines_of("a\n" + std::string(8, 'x') + "\r\n" + std::string(9, 'x') + "\n", 8, error);
    EXPECT_EQ(error, "f.conf:3: line longer than 8 characters") << "the CR of a CR LF is not counted";
    lines_of(std::string("a\nb\nc\0d\n", 8), 80, error);
    EXPECT_EQ(error, "f.conf:3: not a text file (NUL byte)");
}

TEST(IniLines, Numbers) {
    struct Case {
        const char* text;
        uint64_t max;
        bool sized;
        std::optional<uint64_t> want;
    };
    const Case cases[] = {
        {"0", 10, false, 0},
        {"65535", 0xFFFF, false, 0xFFFF},
        {"65536", 0xFFFF, false, std::nullopt},
        {"0x1E4c", 0xFFFF, false, 0x1E4C},
        {"0X10", 0xFF, false, 16},
        {"0x", 0xFF, false, std::nullopt},
        {"", 0xFF, false, std::nullopt},
        {"0x80g6", 0xFFFF, false, std::nullopt},
        {"-1", 0xFF, false, std::nullopt},
        {"9", 7, false, std::nullopt},  // a digit above the bound on its own
        {"0000000000000000000000042", 100, false, 42},
        {"18446744073709551616", UINT64_MAX, false, std::nullopt},  // 2^64 does not wrap round
        {"18446744073709551615", UINT64_MAX, false, UINT64_MAX},
        {"0x10000000000000000", UINT64_MAX, false, std::nullopt},
        {"64K", 65536, true, 65536},
        {"65K", 65536, true, std::nullopt},
        {"1M", 1048576, true, 1048576},
        {"0x2K", 1048576, true, 2048},
        {"64K", 65536, false, std::nullopt},
        {"64k", 65536, true, std::nullopt},
        {"K", 65536, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ini_number(c.text, c.max, c.sized), c.want);
    }
    EXPECT_EQ(ini_hex("c2", 0xFF), 0xC2u);
    EXPECT_EQ(ini_hex("0xc2", 0xFF), std::nullopt) << "digits alone";
    EXPECT_EQ(ini_hex("100", 0xFF), std::nullopt);
}

TEST(IniLines, FilesAreRegularAndBounded) {
    testsupport::TempDir dir;
    dir.write("ok", std::string(1024, 'a'));
    dir.write("big", std::string(1025, 'a'));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    std::string text, error;
    EXPECT_EQ(ini_read_file(dir.file("ok"), 1024, text, error), IniRead::ok);
    EXPECT_EQ(text.size(), 1024u);
    struct Case {
        std::string path;
        IniRead want;
        std::string error;
    };
    const Case cases[] = {
        {dir.file("big"), IniRead::refused, dir.file("big") + ": larger than 1 KB"},
        {dir.file("fifo"), IniRead::refused, dir.file("fifo") + ": not a regular file"},
        {dir.file("sub"), IniRead::refused, dir.file("sub") + ": a folder, not a file"},
        {"/dev/zero", IniRead::refused, "/dev/zero: not a regular file"},
        {dir.file("none"), IniRead::cannot_open, dir.file("none") + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ini_read_file(c.path, 1024, text, error), c.want);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(text, "");
    }
}

}  // namespace
