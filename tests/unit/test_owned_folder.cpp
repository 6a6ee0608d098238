// SPDX-License-Identifier: GPL-2.0-or-later
// A folder opened once: its files go where it was when it was opened, even
// when another folder is put at its path afterwards; folders above it that
// another user may change refuse it (the run folder too); links of this
// user on the way are followed; a file placed as new never replaces one.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/owned_folder.h"
#include "base/private_dir.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(OwnedFolder, FilesGoWhereTheFolderWasWhenOpened) {
    testsupport::TempDir dir;
    OwnedFolder f;
    std::string message;
    ASSERT_EQ(folder_open(dir.file("state"), FolderRule::owned, FolderMake{true, false, 0755}, f, message),
              FolderFound::opened)
        << message;
    // Another folder put in its place after the check.
    fs::rename(dir.file("state"), dir.file("moved"));
    fs::create_directory(dir.file("state"));
    ASSERT_TRUE(folder_write(f, "entry.json", bytes_of("{}\n"), 0644, message)) << message;
    EXPECT_TRUE(dir.exists("moved/entry.json"));
    EXPECT_FALSE(dir.exists("state/entry.json"));
    std::vector<uint8_t> read;
    ASSERT_TRUE(folder_read(f, "entry.json", read, 100, message)) << message;
    EXPECT_EQ(std::string(read.begin(), read.end()), "{}\n");
    EXPECT_EQ(folder_names(f), std::vector<std::string>{"entry.json"});  // no temporary file left
    ASSERT_TRUE(folder_remove(f, "entry.json", message));
    EXPECT_FALSE(dir.exists("moved/entry.json"));
}

TEST(OwnedFolder, AParentOpenToOthersRefusesItUnlessSticky) {
    testsupport::TempDir dir;
    const std::string open = dir.file("open");
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    std::string message;
    EXPECT_FALSE(private_dir_ensure(open + "/run", message));
    EXPECT_EQ(message, "the folder " + open + " above " + open + "/run has mode 0777, which lets other users put "
                       "another folder in its place; only its owner may write it (chmod go-w " + open +
                       ", or chmod +t " + open + " for a shared one)");
    EXPECT_FALSE(fs::exists(open + "/run"));
    OwnedFolder f;
    EXPECT_EQ(folder_open(open + "/state", FolderRule::owned, FolderMake{}, f, message), FolderFound::refused);
    // Sticky, as /tmp: only the owner of a folder in it may rename it.
    ::chmod(open.c_str(), 01777);
    EXPECT_TRUE(private_dir_ensure(open + "/run", message)) << message;
    EXPECT_EQ(folder_open(open + "/state", FolderRule::owned, FolderMake{}, f, message), FolderFound::missing);
}

TEST(OwnedFolder, ThisUsersLinksOnTheWayAreFollowed) {
    testsupport::TempDir dir;
    fs::create_directory(dir.file("real"));
    fs::create_directory_symlink(dir.file("real"), dir.file("link"));
    fs::create_directory_symlink("real", dir.file("relative"));
    for (const char* via : {"link", "relative"}) {
        SCOPED_TRACE(via);
        OwnedFolder f;
        std::string message;
        const std::string path = dir.file(std::string(via) + "/sub/state");
        ASSERT_EQ(folder_open(path, FolderRule::owned, FolderMake{true, true, 0755}, f, message), FolderFound::opened)
            << message;
        EXPECT_EQ(f.path(), path);
        ASSERT_TRUE(folder_write(f, via, bytes_of("x"), 0644, message)) << message;
        EXPECT_TRUE(dir.exists(std::string("real/sub/state/") + via));
    }
}

TEST(OwnedFolder, AFilePlacedAsNewNeverReplacesOne) {
    testsupport::TempDir dir;
    OwnedFolder f;
    std::string message;
    ASSERT_EQ(folder_open(dir.path(), FolderRule::any, FolderMake{}, f, message), FolderFound::opened) << message;
    dir.write("taken", "old");
    {
        FolderTemp t;
        ASSERT_TRUE(folder_temp_write(f, "new-", bytes_of("new"), 0644, t, message)) << message;
        int err = 0;
        EXPECT_FALSE(folder_place_new(t, "taken", bytes_of("new"), err));
        EXPECT_EQ(err, EEXIST);
        EXPECT_TRUE(folder_place_new(t, "free", bytes_of("new"), err)) << err;
    }
    EXPECT_EQ(dir.read("taken"), "old");
    EXPECT_EQ(dir.read("free"), "new");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"free", "taken"}));
    {
        // Not placed: gone with its object.
        FolderTemp t;
        ASSERT_TRUE(folder_temp_write(f, "lost-", bytes_of("x"), 0644, t, message)) << message;
        FolderProvisional p(f, "free");
    }
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"taken"}));
}

}  // namespace
