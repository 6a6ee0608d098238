// SPDX-License-Identifier: GPL-2.0-or-later
// The twin's tree, as the kernel lays out /sys/bus/pci:
//   devices/0000:BB:DD.F/{config,vendor,device,class,revision,
//                         subsystem_vendor,subsystem_device,irq,resource[,driver]}
//   drivers/NAME/{bind,unbind,0000:BB:DD.F...}
// Several threads serve the requests (libfuse's multi-threaded loop), so
// that hosts worked on at once are served at once: each function's config
// file has its own lock, the tree's bind state one more; every thread has
// its own address latch on the machine.
// Every file is opened for direct I/O and nothing is cached: each read or
// write of `config` reaches the simulated function as it is made.
#define FUSE_USE_VERSION 31
#include "programs/kvx9306sim/twin_fs.h"
#include "base/environment.h"

#include <fcntl.h>
#include <sched.h>
#include <fuse.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/temp_files.h"
#include "base/private_dir.h"
#include "base/run_lock.h"
#include "sim/config_access.h"
#include "sim/machine.h"
#include "platform/replay.h"

namespace twin {

namespace {

const char* kProgram = "kvx9306sim";

struct TwinFunction {
    sim::FunctionConfig config;
    std::string name;  // 0000:BB:DD.F
    bool bound = false;  // under Twin::tree
    std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();  // its config accesses
};

struct Twin {
    std::mutex tree;  // everything but the config files
    sim::Machine machine;
    std::vector<TwinFunction> functions;
    std::vector<std::string> drivers;  // distinct `driver` keys, in file order
    std::unique_ptr<Replayer> replay;  // a record served instead of the machine
};

// A record's config file accesses, cut into the pieces the kernel makes.
unsigned piece_size(uint32_t offset, size_t left) {
    if ((offset & 1) || left == 1) return 1;
    if ((offset & 3) || left < 4) return 2;
    return 4;
}
size_t replay_config(Replayer& r, const sim::FunctionConfig& c, uint32_t offset, uint8_t* bytes, size_t size,
                     bool write) {
    if (offset >= sim::CONFIG_FILE_SIZE) return 0;
    const size_t total = std::min<size_t>(size, sim::CONFIG_FILE_SIZE - offset);
    const uint16_t slot = static_cast<uint16_t>(c.bus << 8 | c.device << 3 | c.function);
    for (size_t done = 0; done < total;) {
        const uint32_t at = offset + static_cast<uint32_t>(done);
        const unsigned n = piece_size(at, total - done);
        if (write) {
            uint32_t v = 0;
            for (unsigned i = 0; i < n; ++i) v |= uint32_t{bytes[done + i]} << (8 * i);
            r.write(slot, static_cast<uint8_t>(at), static_cast<uint8_t>(n), v);
        } else {
            const uint32_t v = r.read(slot, static_cast<uint8_t>(at), static_cast<uint8_t>(n));
            for (unsigned i = 0; i < n; ++i) bytes[done + i] = static_cast<uint8_t>(v >> (8 * i));
        }
        done += n;
    }
    return total;
}

Twin* twin_of() { return static_cast<Twin*>(fuse_get_context()->private_data); }

enum class Kind {
    None, Root, DevicesDir, DriversDir, DeviceDir, DeviceAttr, DeviceConfig, DeviceDriverLink,
    DriverDir, DriverBind, DriverUnbind, DriverLink,
};

constexpr const char* kAttrs[] = {"vendor", "device", "class", "revision", "subsystem_vendor",
                                  "subsystem_device", "irq", "resource"};

struct Node {
    Node() = default;
    explicit Node(Kind k) : kind(k) {}
    Kind kind = Kind::None;
    TwinFunction* function = nullptr;
    const std::string* driver = nullptr;
    std::string attr;
};

std::vector<std::string> split(const char* path) {
    std::vector<std::string> parts;
    std::string cur;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

TwinFunction* function_named(Twin& t, const std::string& name) {
    for (TwinFunction& f : t.functions)
        if (f.name == name) return &f;
    return nullptr;
}

const std::string* driver_named(Twin& t, const std::string& name) {
    for (const std::string& d : t.drivers)
        if (d == name) return &d;
    return nullptr;
}

Node resolve(Twin& t, const char* path) {
    std::vector<std::string> p = split(path);
    Node n;
    if (p.empty()) return Node(Kind::Root);
    if (p[0] == "devices") {
        if (p.size() == 1) return Node(Kind::DevicesDir);
        n.function = function_named(t, p[1]);
        if (!n.function) return Node{};
        if (p.size() == 2) return n.kind = Kind::DeviceDir, n;
        if (p.size() != 3) return Node{};
        if (p[2] == "config") return n.kind = Kind::DeviceConfig, n;
        if (p[2] == "driver") {
            if (!n.function->bound) return Node{};
            return n.kind = Kind::DeviceDriverLink, n;
        }
        for (const char* a : kAttrs)
            if (p[2] == a) {
                n.attr = a;
                return n.kind = Kind::DeviceAttr, n;
            }
        return Node{};
    }
    if (p[0] == "drivers") {
        if (p.size() == 1) return Node(Kind::DriversDir);
        n.driver = driver_named(t, p[1]);
        if (!n.driver) return Node{};
        if (p.size() == 2) return n.kind = Kind::DriverDir, n;
        if (p.size() != 3) return Node{};
        if (p[2] == "bind") return n.kind = Kind::DriverBind, n;
        if (p[2] == "unbind") return n.kind = Kind::DriverUnbind, n;
        n.function = function_named(t, p[2]);
        if (n.function && n.function->bound && n.function->config.driver == *n.driver)
            return n.kind = Kind::DriverLink, n;
        return Node{};
    }
    return Node{};
}

// The attribute files, written as the kernel writes them. The IDs are the
// ones the function had when the bus was enumerated (the machine file's).
std::string attr_text(const TwinFunction& f, const std::string& attr) {
    const sim::FunctionConfig& c = f.config;
    char buf[32];
    if (attr == "vendor") std::snprintf(buf, sizeof buf, "0x%04x\n", c.vendor);
    else if (attr == "device") std::snprintf(buf, sizeof buf, "0x%04x\n", c.device_id);
    else if (attr == "class") std::snprintf(buf, sizeof buf, "0x%06x\n", c.class_code);
    else if (attr == "revision") std::snprintf(buf, sizeof buf, "0x%02x\n", c.revision);
    else if (attr == "subsystem_vendor") std::snprintf(buf, sizeof buf, "0x%04x\n", c.subsystem_vendor);
    else if (attr == "subsystem_device") std::snprintf(buf, sizeof buf, "0x%04x\n", c.subsystem);
    else if (attr == "irq") std::snprintf(buf, sizeof buf, "0\n");
    else {
        // resource: start, end and flags of each of the 13 regions; none is decoded.
        std::string rows;
        for (int i = 0; i < 13; ++i) rows += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        return rows;
    }
    return buf;
}

// Inode numbers of their own for each serving, as a PCI function removed and
// found again gets new ones from the kernel: a record of an interrupted
// request, kept by device and inode number, does not outlive the twin.
uint64_t inode_of(const char* path) {
    static const uint64_t serving = [] {
        std::random_device rd;
        return (uint64_t{rd()} << 32 | rd()) & ~uint64_t{0xFFFFFF};
    }();
    uint32_t h = 2166136261u;
    for (const char* c = path; *c; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 16777619u;
    return serving | (h & 0xFFFFFF) | 1;
}

int twin_getattr(const char* path, struct stat* st, fuse_file_info*) {
    Twin& t = *twin_of();
    std::lock_guard<std::mutex> lock(t.tree);
    Node n = resolve(t, path);
    std::memset(st, 0, sizeof *st);
    st->st_ino = inode_of(path);
    st->st_uid = getuid();
    st->st_gid = getgid();
    switch (n.kind) {
        case Kind::None: return -ENOENT;
        case Kind::Root: case Kind::DevicesDir: case Kind::DriversDir: case Kind::DeviceDir: case Kind::DriverDir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            return 0;
        case Kind::DeviceDriverLink: case Kind::DriverLink:
            st->st_mode = S_IFLNK | 0777;
            st->st_nlink = 1;
            return 0;
        case Kind::DeviceConfig:
            st->st_mode = S_IFREG | 0644;
            st->st_size = sim::CONFIG_FILE_SIZE;
            break;
        case Kind::DeviceAttr:
            st->st_mode = S_IFREG | 0444;
            st->st_size = 4096;  // as sysfs reports its attributes
            break;
        case Kind::DriverBind: case Kind::DriverUnbind:
            st->st_mode = S_IFREG | 0200;
            st->st_size = 4096;
            break;
    }
    st->st_nlink = 1;
    return 0;
}

int twin_readlink(const char* path, char* buf, size_t size) {
    Twin& t = *twin_of();
    std::lock_guard<std::mutex> lock(t.tree);
    Node n = resolve(t, path);
    std::string target;
    if (n.kind == Kind::DeviceDriverLink) target = "../../drivers/" + n.function->config.driver;
    else if (n.kind == Kind::DriverLink) target = "../../devices/" + n.function->name;
    else return n.kind == Kind::None ? -ENOENT : -EINVAL;
    if (size == 0) return -EINVAL;
    std::snprintf(buf, size, "%s", target.c_str());
    return 0;
}

int twin_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    Twin& t = *twin_of();
    std::lock_guard<std::mutex> lock(t.tree);
    Node n = resolve(t, path);
    auto add = [&](const std::string& name) { fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)); };
    switch (n.kind) {
        case Kind::Root:
            add("."), add(".."), add("devices"), add("drivers");
            return 0;
        case Kind::DevicesDir:
            add("."), add("..");
            for (const TwinFunction& f : t.functions) add(f.name);
            return 0;
        case Kind::DriversDir:
            add("."), add("..");
            for (const std::string& d : t.drivers) add(d);
            return 0;
        case Kind::DeviceDir:
            add("."), add(".."), add("config");
            for (const char* a : kAttrs) add(a);
            if (n.function->bound) add("driver");
            return 0;
        case Kind::DriverDir:
            add("."), add(".."), add("bind"), add("unbind");
            for (const TwinFunction& f : t.functions)
                if (f.bound && f.config.driver == *n.driver) add(f.name);
            return 0;
        case Kind::None: return -ENOENT;
        default: return -ENOTDIR;
    }
}

int twin_open(const char* path, fuse_file_info* fi) {
    Twin& t = *twin_of();
    std::lock_guard<std::mutex> lock(t.tree);
    Node n = resolve(t, path);
    const int acc = fi->flags & O_ACCMODE;
    switch (n.kind) {
        case Kind::None: return -ENOENT;
        case Kind::DeviceConfig: break;
        case Kind::DeviceAttr:
            if (acc != O_RDONLY) return -EACCES;
            break;
        case Kind::DriverBind: case Kind::DriverUnbind:
            if (acc != O_WRONLY) return -EACCES;
            break;
        default: return -EISDIR;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->nonseekable = 0;
    // The config file's reads and writes find their function without a path.
    fi->fh = n.kind == Kind::DeviceConfig ? reinterpret_cast<uint64_t>(n.function) : 0;
    return 0;
}

TwinFunction* open_config(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<TwinFunction*>(fi->fh) : nullptr;
}

uint32_t config_offset(off_t offset) { return offset > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(offset); }

int twin_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Twin& t = *twin_of();
    if (offset < 0) return -EINVAL;
    if (TwinFunction* f = open_config(fi)) {
        const sim::FunctionConfig& c = f->config;
        std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf), size);
        std::lock_guard<std::mutex> lock(*f->lock);
        if (t.replay)
            return static_cast<int>(replay_config(*t.replay, c, config_offset(offset), out.data(), size, false));
        return static_cast<int>(sim::config_file_read(t.machine, c.bus, c.device, c.function, config_offset(offset), out));
    }
    if (!path) return -EBADF;
    std::lock_guard<std::mutex> lock(t.tree);
    Node n = resolve(t, path);
    if (n.kind != Kind::DeviceAttr) return n.kind == Kind::None ? -ENOENT : -EACCES;
    std::string text = attr_text(*n.function, n.attr);
    if (static_cast<size_t>(offset) >= text.size()) return 0;
    size_t len = std::min(size, text.size() - static_cast<size_t>(offset));
    std::memcpy(buf, text.data() + offset, len);
    return static_cast<int>(len);
}

// bind and unbind take "0000:BB:DD.F", with or without a newline.
int bind_write(Twin& t, const std::string& driver, bool bind, const char* buf, size_t size) {
    std::string name(buf, size);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    TwinFunction* f = function_named(t, name);
    if (!f || f->config.driver != driver) return -ENODEV;
    if (bind) {
        if (f->bound) return -EBUSY;
        f->bound = true;
    } else {
        if (!f->bound) return -ENODEV;
        f->bound = false;
    }
    std::fprintf(stderr, "%s: %s %s %s\n", kProgram, name.c_str(), bind ? "bound to" : "unbound from",
                 driver.c_str());
    return static_cast<int>(size);
}

int twin_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Twin& t = *twin_of();
    if (offset < 0) return -EINVAL;
    if (TwinFunction* f = open_config(fi)) {
        const sim::FunctionConfig& c = f->config;
        std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(buf), size);
        std::lock_guard<std::mutex> lock(*f->lock);
        if (t.replay)
            return static_cast<int>(replay_config(*t.replay, c, config_offset(offset),
                                                  reinterpret_cast<uint8_t*>(const_cast<char*>(buf)), size, true));
        return static_cast<int>(sim::config_file_write(t.machine, c.bus, c.device, c.function, config_offset(offset), in));
    }
    if (!path) return -EBADF;
    std::lock_guard<std::mutex> lock(t.tree);
    Node n = resolve(t, path);
    switch (n.kind) {
        case Kind::DriverBind: return bind_write(t, *n.driver, true, buf, size);
        case Kind::DriverUnbind: return bind_write(t, *n.driver, false, buf, size);
        case Kind::None: return -ENOENT;
        default: return -EACCES;
    }
}

// `echo X > bind` opens with O_TRUNC; sysfs files ignore it.
int twin_truncate(const char* path, off_t, fuse_file_info*) {
    std::lock_guard<std::mutex> lock(twin_of()->tree);
    Node n = resolve(*twin_of(), path);
    if (n.kind == Kind::DeviceConfig || n.kind == Kind::DriverBind || n.kind == Kind::DriverUnbind) return 0;
    return n.kind == Kind::None ? -ENOENT : -EACCES;
}

void* twin_init(fuse_conn_info* conn, fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->use_ino = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    conn->max_readahead = 0;
    return fuse_get_context()->private_data;
}

fuse_operations make_ops() {
    fuse_operations ops{};
    ops.getattr = twin_getattr;
    ops.readlink = twin_readlink;
    ops.open = twin_open;
    ops.read = twin_read;
    ops.write = twin_write;
    ops.truncate = twin_truncate;
    ops.readdir = twin_readdir;
    ops.init = twin_init;
    return ops;
}

std::string bdf_name(const sim::FunctionConfig& c) {
    char name[16];
    std::snprintf(name, sizeof name, "0000:%02x:%02x.%x", c.bus, c.device, c.function);
    return name;
}

}  // namespace

namespace {

void add_function(Twin& t, const sim::FunctionConfig& c) {
    TwinFunction f;
    f.config = c;
    f.name = bdf_name(c);
    f.bound = !c.driver.empty();
    if (f.bound && !driver_named(t, c.driver)) t.drivers.push_back(c.driver);
    t.functions.push_back(std::move(f));
}

int serve(Twin& t, const std::string& what, const std::string& dir);

}  // namespace

int mount_main(const std::string& machine_file, const std::string& dir, int cpu) {
    // Until libfuse's handlers take over: a signal removes the temporary
    // file of a blank ROM file under way, and ends the twin by that signal.
    temp_files_remove_on_signals();
    if (cpu >= 0) {
        // Where the server runs decides what an access through the kernel
        // costs (one CPU with the client, or across CPUs): the benchmarks pin it.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "%s: --cpu %d: %s\n", kProgram, cpu, std::strerror(errno));
            return 2;
        }
    }
    // One run at a time drives a machine: the twin holds the machine file's
    // lock, as an in-process run on it does.
    RunLockResult lock = run_lock_take({machine_file, true, ""});
    if (lock.status != RunLockStatus::TAKEN) {
        std::fprintf(stderr, "%s: %s\n", kProgram, lock.message.c_str());
        return 2;
    }

    auto t = std::make_unique<Twin>();
    t->machine.set_program(kProgram);
    const char* trace = kvx_env(KvxVar::sim_trace);
    std::string error;
    if (!t->machine.load(machine_file, trace ? trace : "", error)) {
        std::fprintf(stderr, "%s: simulated machine: %s\n", kProgram, error.c_str());
        return 2;
    }
    t->machine.use_real_time();
    for (const sim::FunctionConfig& c : t->machine.config().functions) add_function(*t, c);
    int status = serve(*t, machine_file, dir);
    if (!t->machine.finish(error)) {
        std::fprintf(stderr, "%s: simulated machine: %s\n", kProgram, error.c_str());
        status = 2;
    }
    return status;
}

int replay_mount_main(Record record, const std::string& path, const std::string& dir) {
    auto t = std::make_unique<Twin>();
    for (const RecordedFunction& r : record.functions) {
        sim::FunctionConfig c;
        c.bus = static_cast<uint8_t>(r.slot >> 8);
        c.device = static_cast<uint8_t>((r.slot >> 3) & 0x1F);
        c.function = static_cast<uint8_t>(r.slot & 7);
        c.vendor = static_cast<uint16_t>(r.id);
        c.device_id = static_cast<uint16_t>(r.id >> 16);
        if (r.has_header) {
            const auto& h = r.header;
            c.revision = h[8];
            c.class_code = uint32_t{h[9]} | uint32_t{h[10]} << 8 | uint32_t{h[11]} << 16;
            c.subsystem_vendor = static_cast<uint16_t>(h[0x2C] | h[0x2D] << 8);
            c.subsystem = static_cast<uint16_t>(h[0x2E] | h[0x2F] << 8);
        }
        c.driver = r.driver;
        add_function(*t, c);
    }
    t->replay = std::make_unique<Replayer>(std::move(record), std::string(kProgram) + ": replay");
    const int status = serve(*t, path, dir);
    t->replay->finish();
    return status;
}

namespace {

int serve(Twin& twin, const std::string& what, const std::string& dir) {
    Twin* t = &twin;
    // Root's mount follows a symbolic link: one planted at DIR, or a folder
    // whose owner may put one there, would put the twin elsewhere.
    std::string why;
    const OwnedDir at = placed_dir_check(dir, why);
    if (at != OwnedDir::usable) {
        std::fprintf(stderr, "%s: cannot mount %s: %s\n", kProgram, dir.c_str(),
                     at == OwnedDir::missing ? std::strerror(ENOENT) : why.c_str());
        return 1;
    }

    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, kProgram);
    // auto_unmount: the mount goes with the process, however it ends.
    fuse_opt_add_arg(&args, "-ofsname=kvx9306sim,subtype=kvx9306sim,auto_unmount");
    const fuse_operations ops = make_ops();
    int status = 0;
    fuse* fs = fuse_new(&args, &ops, sizeof ops, t);
    fuse_opt_free_args(&args);
    if (!fs) {
        std::fprintf(stderr, "%s: cannot set up the file system\n", kProgram);
        status = 1;
    } else if (fuse_mount(fs, dir.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot mount %s (FUSE: is /dev/fuse usable here?)\n", kProgram, dir.c_str());
        status = 1;
    } else {
        fuse_session* se = fuse_get_session(fs);
        // libfuse keeps a signal that was ignored at start-up ignored; a
        // script's background job inherits SIGINT ignored, and must still
        // stop on it.
        // (libfuse also sets a default SIGPIPE to ignored.)
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, SIG_DFL);
        if (fuse_set_signal_handlers(se) != 0) {
            std::fprintf(stderr, "%s: cannot install the signal handlers\n", kProgram);
            status = 1;
        } else {
            std::fprintf(stderr,
                         "%s: serving %s as a sysfs PCI folder at %s (KVX_SYSFS_PATH=%s, or lspci -A linux-sysfs "
                         "-O sysfs.path=%s); stop it with Ctrl-C or kill -INT %ld\n",
                         kProgram, what.c_str(), dir.c_str(), dir.c_str(), dir.c_str(),
                         static_cast<long>(::getpid()));
            if (fuse_loop_mt(fs, 0) < 0) {
                std::fprintf(stderr, "%s: serving %s failed\n", kProgram, dir.c_str());
                status = 1;
            }
            fuse_remove_signal_handlers(se);
            // A second signal must not cut the saving short.
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGTERM, SIG_IGN);
        }
        fuse_unmount(fs);
    }
    if (fs) fuse_destroy(fs);

    return status;
}

}  // namespace

}  // namespace twin
