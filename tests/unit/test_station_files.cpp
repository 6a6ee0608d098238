// SPDX-License-Identifier: GPL-2.0-or-later
// The station's records folder and its writer: a taken name gets _2, _3...,
// nothing is ever replaced, no temporary file is left; a folder that is a
// link or that others may write is refused; serial numbers that could not
// name a file are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "programs/kvx9306/station/station.h"
#include "tests/support/run.h"

namespace {

using companion::RecordsFolder;

TEST(StationFiles, ATakenNameIsNeverReplaced) {
    testsupport::TempDir dir;
    RecordsFolder f;
    std::string error;
    ASSERT_TRUE(companion::open_records_folder(dir.file("rec"), f, error)) << error;
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("rec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(companion::write_new_file(f, "SN1_X_PASS", ".json", "one", error), "SN1_X_PASS.json");
    EXPECT_EQ(companion::write_new_file(f, "SN1_X_PASS", ".json", "two", error), "SN1_X_PASS_2.json");
    EXPECT_EQ(companion::write_new_file(f, "SN1_X_PASS", ".json", "three", error), "SN1_X_PASS_3.json");
    EXPECT_EQ(dir.read("rec/SN1_X_PASS.json"), "one");
    EXPECT_EQ(dir.read("rec/SN1_X_PASS_2.json"), "two");
    EXPECT_EQ(dir.list().size(), 1u);  // rec alone
}

TEST(StationFiles, UnsafeFoldersAreRefused) {
    testsupport::TempDir dir;
    std::string error;
    ::mkdir(dir.file("open").c_str(), 0777);
    ::chmod(dir.file("open").c_str(), 0777);
    ::mkdir(dir.file("real").c_str(), 0700);
    ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    // A folder above that others may change (writable by all, not sticky)
    // would let them swap the records folder between the check and the writes.
    ::mkdir(dir.file("loose").c_str(), 0777);
    ::chmod(dir.file("loose").c_str(), 0777);
    for (const char* name : {"open", "link", "loose/rec"}) {
        RecordsFolder f;
        EXPECT_FALSE(companion::open_records_folder(dir.file(name), f, error)) << name;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("loose/rec")));
}

TEST(StationFiles, SerialNumbers) {
    struct Case {
        std::string serial;
        bool ok;
    };
    for (const Case& c : {Case{"SN-0001.a", true}, Case{std::string(64, 'A'), true}, Case{std::string(65, 'A'), false},
                          Case{"a/b", false}, Case{"a\\b", false}, Case{"a\x01b", false}, Case{"", false},
                          Case{"..", false},
                          // UTF-8 text only: the records, JUnit and metrics carry the serial
                          Case{"SN-\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true}, Case{"SN\xff", false},
                          Case{"SN\xc3", false}, Case{"SN\xc0\xaf", false}, Case{"SN\xed\xa0\x80", false},
                          Case{"SN\xf4\x90\x80\x80", false}})
        EXPECT_EQ(companion::serial_problem(c.serial).empty(), c.ok) << c.serial;
    companion::StationOptions so;
    so.serial_args = {"10:00.0=A", "0000:10:00.0=B"};
    EXPECT_NE(companion::collect_serials(so).find("named twice"), std::string::npos);
    EXPECT_EQ(companion::canonical_address("3:0.1"), "0000:03:00.1");
    EXPECT_EQ(companion::canonical_address("03:20.0"), "");
}

}  // namespace
