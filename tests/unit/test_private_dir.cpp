// SPDX-License-Identifier: GPL-2.0-or-later
// The root-only folder of the run lock and the files opened in it: made with
// mode 0700, refused when it is a link, another user's or open to others;
// files there refused when they are links, FIFOs or another user's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/private_dir.h"
#include "base/run_lock.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUser = 65534;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(PrivateDir, MadeWithModeSevenHundredAndKept) {
    testsupport::TempDir dir;
    const std::string path = dir.file("kvx");
    ::umask(0);  // a lax umask must not widen the folder
    std::string message;
    ASSERT_TRUE(private_dir_ensure(path, message)) << message;
    ::umask(022);
    EXPECT_TRUE(S_ISDIR(mode_of(path)));
    EXPECT_EQ(mode_of(path) & 07777, 0700u);
    // A second run finds it as the first left it.
    EXPECT_TRUE(private_dir_ensure(path, message)) << message;
}

TEST(PrivateDir, RefusedUnlessPrivate) {
    testsupport::TempDir dir;
    fs::create_directories(dir.file("elsewhere"));
    struct Case {
        const char* what;
        void (*make)(const std::string& path, const testsupport::TempDir& dir);
        std::string expected;  // the message, with @ for the folder's path
    };
    const Case cases[] = {
        {"wider mode",
         [](const std::string& p, const testsupport::TempDir&) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0755);
         },
         "the folder @ has mode 0755, which lets other users in; only its owner may use it (chmod 0700 @)"},
        {"group bit",
         [](const std::string& p, const testsupport::TempDir&) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0710);
         },
         "the folder @ has mode 0710, which lets other users in; only its owner may use it (chmod 0700 @)"},
        {"link",
         [](const std::string& p, const testsupport::TempDir& d) { fs::create_directory_symlink(d.file("elsewhere"), p); },
         "the folder @ is a symbolic link; remove it so that a run can make the folder itself"},
        {"file",
         [](const std::string& p, const testsupport::TempDir& d) { d.write(fs::path(p).filename(), ""); },
         "@ is not a folder; remove it so that a run can make the folder itself"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("kvx" + std::to_string(n++));
        c.make(path, dir);
        std::string expected = c.expected, message;
        for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, path);
        EXPECT_FALSE(private_dir_ensure(path, message));
        EXPECT_EQ(message, expected);
    }
    EXPECT_TRUE(dir.list().size() >= 1);
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

TEST(PrivateDir, AnotherUsersFolderIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    testsupport::TempDir dir;
    const std::string path = dir.file("kvx");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    std::string message;
    EXPECT_FALSE(private_dir_ensure(path, message));
    EXPECT_EQ(message, "the folder " + path + " belongs to user 65534, not to this user (0); remove it or give it "
                       "to this user with mode 0700");
}

TEST(PrivateFile, OnlyARegularFileOfThisUser) {
    testsupport::TempDir dir;
    dir.write("target", "");
    ::unlink(dir.file("target").c_str());
    fs::create_symlink(dir.file("target"), dir.file("link"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::string why;
    // A planted link makes no file where it points.
    EXPECT_EQ(private_file_open(dir.file("link"), O_RDWR | O_CREAT, 0600, why), -1);
    EXPECT_EQ(why, "a symbolic link, which is not followed here");
    EXPECT_FALSE(dir.exists("target"));
    // A FIFO is refused at once, not waited on.
    EXPECT_EQ(private_file_open(dir.file("fifo"), O_RDONLY, 0, why), -1);
    EXPECT_EQ(why, "not a regular file");
    if (::geteuid() == 0) {
        dir.write("theirs", "");
        ASSERT_EQ(::chown(dir.file("theirs").c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_EQ(private_file_open(dir.file("theirs"), O_RDWR, 0, why), -1);
        EXPECT_EQ(why, "it belongs to user 65534, neither this user (0) nor root");
    }
    ::umask(0);
    int fd = private_file_open(dir.file("new"), O_RDWR | O_CREAT, 0600, why);
    ::umask(022);
    ASSERT_GE(fd, 0) << why;
    EXPECT_EQ(mode_of(dir.file("new")) & 07777, 0600u);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
}

// A folder everyone may read and only its owner change (kvx9306's state):
// made with mode 0755 whatever the umask, kept when narrower.
TEST(OwnedDir, MadeReadableAndKept) {
    testsupport::TempDir dir;
    const std::string path = dir.file("state");
    std::string message;
    EXPECT_EQ(owned_dir_check(path, message), OwnedDir::missing);
    EXPECT_FALSE(fs::exists(path));  // the check makes nothing
    ::umask(0);
    ASSERT_TRUE(owned_dir_ensure(path, message)) << message;
    ::umask(022);
    EXPECT_EQ(mode_of(path) & 07777, 0755u);
    EXPECT_EQ(owned_dir_check(path, message), OwnedDir::usable) << message;
    ::chmod(path.c_str(), 0700);
    EXPECT_TRUE(owned_dir_ensure(path, message)) << message;
    // A link of this user to such a folder is the user's own choice of place.
    fs::create_directory_symlink(path, dir.file("mine"));
    EXPECT_TRUE(owned_dir_ensure(dir.file("mine"), message)) << message;
    EXPECT_EQ(owned_dir_check(dir.file("mine"), message), OwnedDir::usable) << message;
}

TEST(OwnedDir, RefusedWhenAnotherUserMayChangeIt) {
    testsupport::TempDir dir;
    fs::create_directories(dir.file("elsewhere"));
    struct Case {
        const char* what;
        bool needs_root;
        void (*make)(const std::string& path, const testsupport::TempDir& dir);
        std::string expected;  // the message, with @ for the folder's path
    };
    const Case cases[] = {
        {"world-writable", false,
         [](const std::string& p, const testsupport::TempDir&) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 01777);
         },
         "the folder @ has mode 1777, which lets other users change what is in it; only its owner may write it "
         "(chmod go-w @)"},
        {"group-writable", false,
         [](const std::string& p, const testsupport::TempDir&) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0775);
         },
         "the folder @ has mode 0775, which lets other users change what is in it; only its owner may write it "
         "(chmod go-w @)"},
        {"file", false, [](const std::string& p, const testsupport::TempDir& d) { d.write(fs::path(p).filename(), ""); },
         "@ is not a folder; remove it so that a run can make the folder itself"},
        {"another user's", true,
         [](const std::string& p, const testsupport::TempDir&) {
             ::mkdir(p.c_str(), 0755);
             (void)::chown(p.c_str(), kOtherUser, kOtherUser);
         },
         "the folder @ belongs to user 65534, neither this user (0) nor root; remove it or give it to this user"},
        {"planted link", true,
         [](const std::string& p, const testsupport::TempDir& d) {
             fs::create_directory_symlink(d.file("elsewhere"), p);
             (void)::lchown(p.c_str(), kOtherUser, kOtherUser);
         },
         "the folder @ is a symbolic link of user 65534, neither this user (0) nor root; remove it so that a run "
         "can make the folder itself"},
        {"own link to an open folder", false,
         [](const std::string& p, const testsupport::TempDir& d) {
             fs::create_directories(d.file("open"));
             ::chmod(d.file("open").c_str(), 0777);
             fs::create_directory_symlink(d.file("open"), p);
         },
         "the folder @ has mode 0777, which lets other users change what is in it; only its owner may write it "
         "(chmod go-w @)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        const std::string path = dir.file("state" + std::to_string(n++));
        c.make(path, dir);
        std::string expected = c.expected, message, checked;
        for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, path);
        EXPECT_FALSE(owned_dir_ensure(path, message));
        EXPECT_EQ(message, expected);
        EXPECT_EQ(owned_dir_check(path, checked), OwnedDir::refused);
        EXPECT_EQ(checked, expected);
    }
    EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

// The lock in its private folder: the folder made first, and a lock that
// is not private refused before anything runs.
TEST(PrivateDir, RunLockInItsFolder) {
    testsupport::TempDir dir;
    const RunLockPlace place{dir.file("kvx/lock"), false, dir.file("kvx")};
    RunLockResult first = run_lock_take(place);
    ASSERT_EQ(first.status, RunLockStatus::TAKEN) << first.message;
    EXPECT_EQ(mode_of(dir.file("kvx")) & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(mode_of(dir.file("kvx/lock"))));
    EXPECT_EQ(mode_of(dir.file("kvx/lock")) & 0077, 0u);

    ::chmod(dir.file("kvx").c_str(), 0777);
    RunLockResult open_folder = run_lock_take(place);
    EXPECT_EQ(open_folder.status, RunLockStatus::FAILED);
    EXPECT_EQ(open_folder.message, "the folder " + dir.file("kvx") + " has mode 0777, which lets other users in; "
                                   "only its owner may use it (chmod 0700 " + dir.file("kvx") +
                                   "); without it one run cannot keep others away");

    const RunLockPlace linked{dir.file("link.lock"), false, ""};
    fs::create_symlink(dir.file("nologin"), linked.path);
    RunLockResult link = run_lock_take(linked);
    EXPECT_EQ(link.status, RunLockStatus::FAILED);
    EXPECT_EQ(link.message, "cannot open the lock file " + linked.path +
                                ": a symbolic link, which is not followed here; without it one run cannot keep "
                                "others away");
    EXPECT_FALSE(dir.exists("nologin"));
}

}  // namespace
