// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/drivers.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <climits>

#include "platform/sysfs_folder.h"
#include "base/run_records.h"
#include "base/run_signals.h"
#include "base/private_dir.h"
#include "platform/platform.h"
#include "platform/write_guard.h"

namespace {

// Room for the whole host table and a /P host, with some to spare.
constexpr int kMaxClaims = 16;

// Everything the rebinding needs is formed at claim time, so that a signal
// handler can bind with open/write/close alone.
struct Claim {
    char name[16];       // 0000:BB:DD.F
    char bind_path[512];
    char done_line[160];
    char fail_line[640];  // followed by the system's error text and a line end
    char record_path[512];  // what an interrupted run leaves for the next one; removed once bound
    std::atomic<bool> released{false};
};

struct DriverClaims {
    Claim claims[kMaxClaims];
    std::atomic<int> count{0};
    bool exit_hook = false;
    std::string refused[kMaxClaims];  // functions whose driver could not be unbound (said once)
    int refused_count = 0;
};
DriverClaims g_drivers;

void put(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Writes `text` into the sysfs attribute `path`; 0 or the errno.
int write_attribute(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    size_t len = std::strlen(text);
    ssize_t n;
    do n = ::write(fd, text, len);
    while (n < 0 && errno == EINTR);
    int err = n == static_cast<ssize_t>(len) ? 0 : (n < 0 ? errno : EIO);
    ::close(fd);
    return err;
}

void release_at_exit() { drivers_release_all(); }

std::string real_root(const std::string& root) {
    char real[PATH_MAX];
    return ::realpath(root.c_str(), real) ? std::string(real) : root;
}

std::string record_path_for(const std::string& dir, const std::string& root, const char* name) {
    const uint64_t h = record_name_hash(root + "/" + name);
    char file[40];
    std::snprintf(file, sizeof file, "/driver-%016llx", static_cast<unsigned long long>(h));
    return dir + file;
}

// Said once a run for each use: the records folder or a record cannot be used.
bool g_write_warned = false, g_adopt_warned = false;
void record_warn_once(bool& warned, const std::string& line, const char* consequence) {
    if (warned) return;
    warned = true;
    std::fprintf(stderr, "%s: %s; %s\n", platform_program(), line.c_str(), consequence);
}

constexpr const char* kNotRecorded =
    "the driver unbinding is not recorded, so a run cut off leaves its driver unbound for the next run";

// The record of an unbinding: boot, sysfs folder, function, driver, one a
// line. "" when no records are kept (a user who cannot write configuration
// space keeps none; a folder or file that is not private is said once).
std::string driver_record_write(const std::string& root, const char* name, const std::string& driver) {
    const std::string dir = run_records_dir();
    std::string message;
    if (dir.empty()) return "";
    if (!private_dir_ensure(dir, message)) {
        record_warn_once(g_write_warned, message, kNotRecorded);
        return "";
    }
    const std::string path = record_path_for(dir, real_root(root), name);
    int fd = private_file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, message);
    if (fd < 0) {
        record_warn_once(g_write_warned, path + ": " + message, kNotRecorded);
        return "";
    }
    const std::string text = run_boot_id() + "\n" + real_root(root) + "\n" + name + "\n" + driver + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return "";
    }
    return path;
}

// Unbinds the driver of "0000:BB:DD.F", if any; said on stderr.
DriverClaimStatus try_claim(const char* name);

}  // namespace

DriverClaimStatus driver_claim(const PciAddr& at) {
    const PlatformOps* ops = platform_current();
    if (ops == nullptr || !ops->kernel_drivers) return DriverClaimStatus::NO_DRIVER;
    const std::string text = pci_addr_name(at);
    const char* name = text.c_str();
    for (int i = 0; i < g_drivers.count; ++i)
        if (std::strcmp(g_drivers.claims[i].name, name) == 0) return DriverClaimStatus::UNBOUND;
    for (int i = 0; i < g_drivers.refused_count; ++i)
        if (g_drivers.refused[i] == name) return DriverClaimStatus::FAILED;
    DriverClaimStatus status = try_claim(name);
    if (status == DriverClaimStatus::FAILED && g_drivers.refused_count < kMaxClaims)
        g_drivers.refused[g_drivers.refused_count++] = name;
    return status;
}

namespace {

// The vendor ID at config offset 0x00 of "0000:BB:DD.F"; 0xFFFF when unreadable.
uint16_t vendor_of(const std::string& root, const char* name) {
    std::string path = root + "/devices/" + name + "/config";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0xFFFF;
    uint8_t id[2] = {0xFF, 0xFF};
    ssize_t n = ::pread(fd, id, sizeof id, 0);
    ::close(fd);
    return n == 2 ? static_cast<uint16_t>(id[0] | id[1] << 8) : 0xFFFF;
}

}  // namespace

int read_bound_driver(const std::string& root, const char* name, std::string* driver) {
    std::string link = root + "/devices/" + name + "/driver";
    char target[512];
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len < 0) return errno;
    if (len == 0) return ENOENT;
    target[len] = '\0';
    const char* slash = std::strrchr(target, '/');
    *driver = slash ? slash + 1 : target;
    return 0;
}

namespace {

DriverClaimStatus try_claim(const char* name) {
    run_signals_on_release(drivers_release_all);
    const char* bdf = name + 5;
    std::string root = sysfs_root();
    // Another vendor's function (a typing mistake in /P) keeps its driver:
    // the write guard already keeps every write away from it.
    if (vendor_of(root, name) != WRITE_GUARD_VENDOR) return DriverClaimStatus::NO_DRIVER;

    std::string driver;
    int link_err = read_bound_driver(root, name, &driver);
    if (link_err == ENOENT || link_err == EINVAL) return DriverClaimStatus::NO_DRIVER;
    if (link_err != 0) {
        std::fprintf(stderr, "%s: %s: cannot tell whether a kernel driver is bound (%s/devices/%s/driver: %s); this "
                     "host is not touched\n",
                     platform_program(), bdf, root.c_str(), name, std::strerror(link_err));
        return DriverClaimStatus::FAILED;
    }
    std::string unbind = root + "/drivers/" + driver + "/unbind";
    std::string bind = root + "/drivers/" + driver + "/bind";
    if (g_drivers.count >= kMaxClaims || bind.size() >= sizeof g_drivers.claims[0].bind_path) {
        std::fprintf(stderr, "%s: %s: kernel driver %s is bound and cannot be unbound here; this host is not touched\n",
                     platform_program(), bdf, driver.c_str());
        return DriverClaimStatus::FAILED;
    }
    // Written before the unbind, so that a run killed at any point leaves it.
    const std::string record = driver_record_write(root, name, driver);
    if (int err = write_attribute(unbind.c_str(), name)) {
        if (!record.empty()) ::unlink(record.c_str());
        std::fprintf(stderr, "%s: %s: kernel driver %s is bound and cannot be unbound (%s: %s); this host is not touched\n",
                     platform_program(), bdf, driver.c_str(), unbind.c_str(), std::strerror(err));
        return DriverClaimStatus::FAILED;
    }
    Claim& c = g_drivers.claims[g_drivers.count.load()];
    std::snprintf(c.record_path, sizeof c.record_path, "%s", record.c_str());
    std::snprintf(c.name, sizeof c.name, "%s", name);
    std::snprintf(c.bind_path, sizeof c.bind_path, "%s", bind.c_str());
    std::snprintf(c.done_line, sizeof c.done_line, "%s: %s: kernel driver %s bound again\n", platform_program(), bdf,
                  driver.c_str());
    std::snprintf(c.fail_line, sizeof c.fail_line,
                  "%s: %s: kernel driver %s could not be bound again (write %s to %s by hand): ", platform_program(),
                  bdf, driver.c_str(), name, bind.c_str());
    c.released = false;
    g_drivers.count.fetch_add(1);
    std::fprintf(stderr, "%s: %s: kernel driver %s unbound for this run; it is bound again when the run ends\n",
                 platform_program(), bdf, driver.c_str());
    if (!g_drivers.exit_hook) {
        g_drivers.exit_hook = true;
        std::atexit(release_at_exit);
    }
    return DriverClaimStatus::UNBOUND;
}

}  // namespace

void drivers_release_all() {
    // A signal arriving now waits until every function is bound again.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    for (int i = g_drivers.count.load() - 1; i >= 0; --i) {
        Claim& c = g_drivers.claims[i];
        if (c.released.exchange(true)) continue;
        int err = write_attribute(c.bind_path, c.name);
        if (err == 0) {
            if (c.record_path[0] != '\0') ::unlink(c.record_path);
            put(c.done_line);
        } else {
            put(c.fail_line);
            put(strerrordesc_np(err));
            put("\n");
        }
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void drivers_forget() {
    g_drivers.count = 0;
    g_drivers.refused_count = 0;
}

void drivers_adopt_left() {
    run_signals_on_release(drivers_release_all);
    const PlatformOps* ops = platform_current();
    if (ops == nullptr || !ops->kernel_drivers) return;
    const std::string dir = run_records_dir();
    if (dir.empty()) return;
    // A record names a driver to bind: none is taken from a folder that
    // another user may have written.
    std::string message;
    if (!private_dir_ensure(dir, message)) {
        record_warn_once(g_adopt_warned, message, "the driver records in it are not used");
        return;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    const std::string root = real_root(sysfs_root());
    const std::string boot = run_boot_id();
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d))
        if (std::strncmp(e->d_name, "driver-", 7) == 0) files.push_back(dir + "/" + e->d_name);
    ::closedir(d);
    for (const std::string& path : files) {
        std::ifstream in(path);
        std::string rec_boot, rec_root, name, driver;
        std::getline(in, rec_boot);
        std::getline(in, rec_root);
        std::getline(in, name);
        std::getline(in, driver);
        if (rec_boot == boot && rec_root != root) continue;  // another sysfs folder's (a twin)
        const bool whole = !driver.empty() && name.size() == 12 && driver.find('/') == std::string::npos;
        std::string bound;
        // Another boot bound its drivers itself; a function that is gone or
        // bound again needs nothing.
        if (!whole || rec_boot != boot || vendor_of(root, name.c_str()) != WRITE_GUARD_VENDOR ||
            read_bound_driver(root, name.c_str(), &bound) == 0) {
            ::unlink(path.c_str());
            continue;
        }
        bool known = false;
        for (int i = 0; i < g_drivers.count; ++i) known |= name == g_drivers.claims[i].name;
        if (known || g_drivers.count >= kMaxClaims) continue;
        const std::string bind = root + "/drivers/" + driver + "/bind";
        Claim& c = g_drivers.claims[g_drivers.count.load()];
        const char* bdf = name.c_str() + 5;
        std::snprintf(c.name, sizeof c.name, "%s", name.c_str());
        std::snprintf(c.bind_path, sizeof c.bind_path, "%s", bind.c_str());
        std::snprintf(c.record_path, sizeof c.record_path, "%s", path.c_str());
        std::snprintf(c.done_line, sizeof c.done_line, "%s: %s: kernel driver %s bound again\n", platform_program(),
                      bdf, driver.c_str());
        std::snprintf(c.fail_line, sizeof c.fail_line,
                      "%s: %s: kernel driver %s could not be bound again (write %s to %s by hand): ",
                      platform_program(), bdf, driver.c_str(), name.c_str(), bind.c_str());
        c.released = false;
        g_drivers.count.fetch_add(1);
        std::fprintf(stderr,
                     "%s: %s: kernel driver %s was left unbound by an earlier run that was cut off; it is bound "
                     "again when this run ends\n",
                     platform_program(), bdf, driver.c_str());
        if (!g_drivers.exit_hook) {
            g_drivers.exit_hook = true;
            std::atexit(release_at_exit);
        }
    }
}
