// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/interctl/mailbox_record.h"
#include "base/environment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "base/private_dir.h"

namespace {

constexpr char kMagic[8] = {'K', 'V', 'X', 'M', 'B', 'O', 'X', '1'};

// The file's layout. Written only by the run that holds the run lock.
struct RecordData {
    char magic[8];
    char boot_id[40];  // /proc/sys/kernel/random/boot_id, without its line end
    uint64_t dev;
    uint64_t ino;
    uint32_t half1[2];
    uint32_t half2[2];
    uint32_t replies;
    std::atomic<uint32_t> phase;
    char config_file[512];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

struct MboxRecord {
    RecordData* data = nullptr;
    std::string path;
};

namespace {

struct Records {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<MboxRecord>> open;  // by configuration file; null: none kept
    std::mutex hosts_lock;
    std::map<uint32_t, std::unique_ptr<MboxHostRecord>> hosts;  // by bus << 8 | device << 3 | function
    bool warned = false;
};
Records g_records;
uint64_t g_generation = 1;  // under hosts_lock: a forget invalidates every thread's last entry

}  // namespace

namespace {

void warn_once(const std::string& line) {
    if (g_records.warned) return;
    g_records.warned = true;
    std::fprintf(stderr, "%s: %s; interrupted mailbox requests cannot be completed by the next run\n",
                 platform_program(), line.c_str());
}

bool counts(const RecordData& d, const std::string& config_file, const struct stat& st) {
    if (std::memcmp(d.magic, kMagic, sizeof kMagic) != 0) return false;
    const std::string id = run_boot_id();
    if (id.empty() || std::strncmp(d.boot_id, id.c_str(), sizeof d.boot_id) != 0) return false;
    if (d.dev != static_cast<uint64_t>(st.st_dev) || d.ino != static_cast<uint64_t>(st.st_ino)) return false;
    return std::strncmp(d.config_file, config_file.c_str(), sizeof d.config_file) == 0;
}

}  // namespace

std::string mbox_records_dir() { return run_records_dir(); }

namespace {

// The function's config file by its real name and, when it could be opened,
// its status (`known`). The kernel's name for the opened file is
// realpath()'s answer in one walk of the path (realpath looks up every
// folder on the way again, and a stat after it once more).
std::string resolve_config_file(const PciAddr& at, struct stat* st, bool* known) {
    *known = false;
    const PlatformOps* ops = platform_current();
    if (ops == nullptr) return "";
    if (ops->sysfs_folder == nullptr) return "";
    const std::string root = ops->sysfs_folder();
    std::string path = root + "/devices/" + pci_addr_name(at) + "/config";
    char real[PATH_MAX];
    int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return path;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, real, sizeof real);
    if (n > 0 && n < static_cast<ssize_t>(sizeof real) && real[0] == '/') {
        path.assign(real, static_cast<size_t>(n));
        *known = ::fstat(fd, st) == 0;
    } else if (::realpath(path.c_str(), real) != nullptr) {  // no /proc
        path = real;
    }
    ::close(fd);
    return path;
}

MboxRecord* open_record(const std::string& config_file, const struct stat* known, MboxTransaction* found);

}  // namespace

std::string mbox_config_file(const PciAddr& at) {
    struct stat st {};
    bool known = false;
    return resolve_config_file(at, &st, &known);
}

MboxRecord* mbox_record_open(const PciAddr& at, MboxTransaction* found) {
    struct stat st {};
    bool known = false;
    const std::string file = resolve_config_file(at, &st, &known);
    if (file.empty()) {
        if (found) *found = MboxTransaction{};
        return nullptr;
    }
    return open_record(file, known ? &st : nullptr, found);
}

MboxRecord* mbox_record_open_file(const std::string& config_file, MboxTransaction* found) {
    platform_on_backend_change(mbox_records_forget);
    return open_record(config_file, nullptr, found);
}

namespace {

MboxRecord* open_record(const std::string& config_file, const struct stat* known, MboxTransaction* found) {
    if (found) *found = MboxTransaction{};
    std::lock_guard<std::mutex> hold(g_records.lock);
    auto it = g_records.open.find(config_file);
    if (it != g_records.open.end()) return it->second.get();

    struct stat st {};
    if (known != nullptr)
        st = *known;
    else if (::stat(config_file.c_str(), &st) != 0)
        return nullptr;  // no such function: nothing to record
    const std::string dir = mbox_records_dir();
    if (dir.empty()) return nullptr;  // a user who cannot write configuration space
    std::string message;
    if (!private_dir_ensure(dir, message)) {
        warn_once(message);
        g_records.open[config_file] = nullptr;
        return nullptr;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/mbox-%016llx", static_cast<unsigned long long>(record_name_hash(config_file)));
    const std::string path = dir + name;
    int fd = private_file_open(path, O_RDWR | O_CREAT, 0600, message);
    if (fd < 0) {
        warn_once(path + ": " + message);
        g_records.open[config_file] = nullptr;
        return nullptr;
    }
    struct stat fst {};
    bool fresh = ::fstat(fd, &fst) != 0 || fst.st_size != static_cast<off_t>(sizeof(RecordData));
    // A new (empty) file is only grown: ext4 flushes a file truncated to
    // zero to disk when it is closed, which here is at the end of the run.
    if (fresh && (fst.st_size == 0 || ::ftruncate(fd, 0) == 0) && ::ftruncate(fd, sizeof(RecordData)) != 0)
        fresh = false;
    void* map = ::mmap(nullptr, sizeof(RecordData), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        warn_once(path + ": cannot map the record: " + std::strerror(errno));
        g_records.open[config_file] = nullptr;
        return nullptr;
    }
    auto* d = static_cast<RecordData*>(map);
    if (!fresh && counts(*d, config_file, st) && found) {
        found->phase = static_cast<MboxPhase>(d->phase.load());
        std::memcpy(found->half1, d->half1, sizeof d->half1);
        std::memcpy(found->half2, d->half2, sizeof d->half2);
        found->replies = d->replies;
        if (found->phase > MboxPhase::REPLIES_OWED) found->phase = MboxPhase::HALF1_ABOUT;  // unknown: undecidable
    }
    // From here on the record is this run's: of this boot and this file.
    d->phase.store(0);
    std::memcpy(d->magic, kMagic, sizeof kMagic);
    std::memset(d->boot_id, 0, sizeof d->boot_id);
    std::strncpy(d->boot_id, run_boot_id().c_str(), sizeof d->boot_id - 1);
    d->dev = static_cast<uint64_t>(st.st_dev);
    d->ino = static_cast<uint64_t>(st.st_ino);
    std::memset(d->config_file, 0, sizeof d->config_file);
    std::strncpy(d->config_file, config_file.c_str(), sizeof d->config_file - 1);
    auto owned = std::make_unique<MboxRecord>(MboxRecord{d, path});
    MboxRecord* r = owned.get();
    // What an earlier run left stays in place until it is completed.
    if (found && found->phase != MboxPhase::IDLE) mbox_record_set(r, *found);
    g_records.open[config_file] = std::move(owned);
    return r;
}

}  // namespace

void mbox_record_set(MboxRecord* r, const MboxTransaction& t) {
    if (r == nullptr) return;
    RecordData* d = r->data;
    d->half1[0] = t.half1[0];
    d->half1[1] = t.half1[1];
    d->half2[0] = t.half2[0];
    d->half2[1] = t.half2[1];
    d->replies = t.replies;
    d->phase.store(static_cast<uint32_t>(t.phase), std::memory_order_release);
}

void mbox_record_phase(MboxRecord* r, MboxPhase phase, uint32_t replies) {
    if (r == nullptr) return;
    r->data->replies = replies;
    r->data->phase.store(static_cast<uint32_t>(phase), std::memory_order_release);
}

void mbox_record_clear(MboxRecord* r) { mbox_record_phase(r, MboxPhase::IDLE, 0); }

MboxHostRecord& mbox_host_record(const PciAddr& at) {
    // One thread talks to a host; the table itself is shared.
    static thread_local uint32_t last_key = ~0u;
    static thread_local MboxHostRecord* last = nullptr;
    static thread_local uint64_t last_generation = 0;
    const uint32_t key = (at.bus & 0xFF) << 8 | (at.device & 0x1F) << 3 | (at.function & 7);
    {
        std::lock_guard<std::mutex> hold(g_records.hosts_lock);
        if (last != nullptr && last_key == key && last_generation == g_generation) return *last;
        auto it = g_records.hosts.find(key);
        if (it != g_records.hosts.end()) {
            last_key = key;
            last = it->second.get();
            last_generation = g_generation;
            return *last;
        }
    }
    // Registered before the first record is kept: a new back end forgets them.
    platform_on_backend_change(mbox_records_forget);
    auto h = std::make_unique<MboxHostRecord>();
    h->record = mbox_record_open(at, &h->left);
    h->settled = h->left.phase == MboxPhase::IDLE;
    std::lock_guard<std::mutex> hold(g_records.hosts_lock);
    auto [it, added] = g_records.hosts.emplace(key, std::move(h));
    last_key = key;
    last = it->second.get();
    last_generation = g_generation;
    return *last;
}

void mbox_records_forget() {
    {
        std::lock_guard<std::mutex> hold(g_records.hosts_lock);
        g_records.hosts.clear();
        ++g_generation;
    }
    std::lock_guard<std::mutex> hold(g_records.lock);
    for (auto& [file, r] : g_records.open) {
        if (r == nullptr) continue;
        // Nothing left unfinished: the file goes, so the folder holds only what matters.
        if (r->data->phase.load() == 0) ::unlink(r->path.c_str());
        ::munmap(r->data, sizeof(RecordData));
    }
    g_records.open.clear();
    g_records.warned = false;
}
