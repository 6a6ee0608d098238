// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/state/backup_file.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/state/state_dir.h"
#include "base/private_dir.h"

namespace companion {

namespace {

using ojson = nlohmann::ordered_json;
constexpr int kJournalVersion = 1;
constexpr size_t kMaxFile = 64u << 20;

std::string file_base(const std::string& device) {
    std::string s = device;
    for (char& c : s)
        if (c == ':') c = '_';
    return s;
}

std::string hex_id(const std::array<uint8_t, 3>& id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x %02x", id[0], id[1], id[2]);
    return buf;
}

ojson ranges(const std::vector<Range>& rs) {
    ojson a = ojson::array();
    for (const Range& r : rs) a.push_back(ojson{{"address", r.address}, {"size", r.size}});
    return a;
}

std::vector<Range> ranges_of(const ojson& a) {
    std::vector<Range> rs;
    for (const auto& r : a) rs.push_back(Range{json_integer<uint32_t>(r.at("address")), json_integer<uint32_t>(r.at("size"))});
    return rs;
}

bool parse_device(const std::string& text, JournalEntry& e) {
    unsigned dom = 0, b = 0, d = 0, f = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%c", &dom, &b, &d, &f, &tail) != 4) return false;
    if (dom != 0 || d > 0x1F || f > 7) return false;
    e.bus = static_cast<uint8_t>(b);
    e.dev = static_cast<uint8_t>(d);
    e.fn = static_cast<uint8_t>(f);
    return true;
}

bool parse_entry(const std::string& path, const std::string& text, JournalEntry& e, std::string& why) {
    try {
        ojson j = json_parse_lossless(text);
        if (json_integer<int>(j.at("journal")) != kJournalVersion) {
            why = "journal version " + j.at("journal").dump() + " is not known";
            return false;
        }
        e.file = path;
        e.device = j.at("device").get<std::string>();
        if (!parse_device(e.device, e)) {
            why = "\"device\" is not a PCI address";
            return false;
        }
        e.vendor = static_cast<uint16_t>(std::stoul(j.at("vendor").get<std::string>(), nullptr, 16));
        e.device_id = static_cast<uint16_t>(std::stoul(j.at("device_id").get<std::string>(), nullptr, 16));
        e.family = static_cast<uint8_t>(json_integer<int>(j.at("family")));
        unsigned a = 0, b = 0, c = 0;
        if (std::sscanf(j.at("flash_id").get<std::string>().c_str(), "%2x %2x %2x", &a, &b, &c) != 3) {
            why = "\"flash_id\" is not three bytes";
            return false;
        }
        e.flash_id = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c)};
        e.part = j.at("part").get<std::string>();
        e.part_size = json_integer<uint32_t>(j.at("part_size"));
        const ojson& im = j.at("image");
        e.image_path = im.at("path").get<std::string>();
        e.image_sha256 = im.at("sha256").get<std::string>();
        e.image_size = json_integer<uint32_t>(im.at("size"));
        e.image_version = im.at("version").get<std::string>();
        const ojson& bk = j.at("backup");
        if (!bk.is_null()) {
            e.backup_path = bk.at("path").get<std::string>();
            e.backup_sha256 = bk.at("sha256").get<std::string>();
        }
        e.erase = ranges_of(j.at("plan").at("erase"));
        e.write = ranges_of(j.at("plan").at("write"));
        e.started = j.at("started").get<std::string>();
    } catch (const std::exception& ex) {
        why = std::string("does not parse: ") + ex.what();
        return false;
    }
    return true;
}

bool sync_folder(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    bool ok = ::fsync(dfd) == 0;
    ::close(dfd);
    return ok;
}

bool checked_file(const std::string& path, const std::string& sha, size_t size, const char* what,
                  std::vector<uint8_t>& bytes, std::string& why) {
    if (!read_whole_file(path, bytes, why, kMaxFile)) {
        why = std::string("the journaled ") + what + " " + why;
        return false;
    }
    if (size != 0 && bytes.size() != size) {
        why = std::string("the journaled ") + what + " " + path + " holds " + std::to_string(bytes.size()) +
              " bytes, not " + std::to_string(size);
        return false;
    }
    if (sha256_hex(bytes) != sha) {
        why = std::string("the journaled ") + what + " " + path + " no longer matches its SHA-256 " + sha;
        return false;
    }
    return true;
}

std::string state_arg(const std::string& state_option) {
    return state_option.empty() ? "" : " --state-dir " + state_option;
}

}  // namespace

bool read_whole_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& why, size_t limit) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = path + ": not a regular file";
        return false;
    }
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
        if (bytes.size() > limit) {
            why = path + ": larger than " + std::to_string(limit) + " bytes";
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

std::string journal_folder(const std::string& state_dir) { return state_dir + "/journal"; }

bool journal_begin(const std::string& state_dir, const HostResult& h, std::span<const uint8_t> image,
                   const std::array<uint8_t, 6>& version, std::string& error) {
    const std::string dir = journal_folder(state_dir);
    // An entry tells a later run what to write: no other user may change the folders.
    if (!owned_dir_ensure(state_dir, error) || !owned_dir_ensure(dir, error)) return false;
    const std::string device = device_name(h.target);
    const std::string base = file_base(device);
    const std::string image_name = base + ".image";
    if (!write_file_atomically(dir, image_name, std::string(image.begin(), image.end()), error)) return false;
    char id[8], vendor[8];
    std::snprintf(id, sizeof id, "0x%04x", h.target.device_id);
    std::snprintf(vendor, sizeof vendor, "0x%04x", 0x1E4C);
    ojson j;
    j["journal"] = kJournalVersion;
    j["device"] = device;
    j["vendor"] = vendor;
    j["device_id"] = id;
    j["family"] = h.target.family;
    j["flash_id"] = hex_id(h.flash->id);
    j["part"] = h.flash->row->model;
    j["part_size"] = h.flash->size();
    j["image"] = ojson{{"path", dir + "/" + image_name},
                       {"sha256", sha256_hex(image)},
                       {"size", image.size()},
                       {"version", version_text(version)}};
    j["backup"] = h.backup ? ojson{{"path", h.backup->path}, {"sha256", h.backup->sha256}} : ojson(nullptr);
    j["plan"] = ojson{{"erase", ranges(h.erase)}, {"write", ranges(h.write)}};
    j["started"] = utc_stamp();
    return write_file_atomically(dir, base + ".json", json_dump(j, 2) + "\n", error);
}

bool journal_end(const std::string& state_dir, const std::string& device, std::string& error) {
    const std::string dir = journal_folder(state_dir);
    const std::string base = dir + "/" + file_base(device);
    if (::unlink((base + ".json").c_str()) != 0 && errno != ENOENT) {
        error = base + ".json: " + std::strerror(errno);
        return false;
    }
    (void)::unlink((base + ".image").c_str());
    sync_folder(dir);
    return true;
}

JournalScan journal_scan(const std::string& state_dir) {
    JournalScan scan;
    const std::string dir = journal_folder(state_dir);
    // Nothing is taken from a folder that another user may change.
    for (const std::string& folder : {state_dir, dir}) {
        if (owned_dir_check(folder, scan.refused) != OwnedDir::usable) return scan;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return scan;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // Temporary files of a write cut short start with a dot: never entries.
        if (n.empty() || n[0] == '.' || n.size() < 6 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        const std::string path = dir + "/" + n;
        std::vector<uint8_t> bytes;
        std::string why;
        JournalEntry e;
        if (!read_whole_file(path, bytes, why, 1u << 20)) {
            scan.bad.push_back({path, why});
            continue;
        }
        if (!parse_entry(path, std::string(bytes.begin(), bytes.end()), e, why)) {
            scan.bad.push_back({path, why});
            continue;
        }
        scan.entries.push_back(std::move(e));
    }
    return scan;
}

const JournalEntry* journal_find(const JournalScan& scan, const std::string& device) {
    for (const JournalEntry& e : scan.entries)
        if (e.device == device) return &e;
    return nullptr;
}

bool journal_image(const JournalEntry& e, std::vector<uint8_t>& bytes, std::string& why) {
    return checked_file(e.image_path, e.image_sha256, e.image_size, "image", bytes, why);
}

bool journal_backup(const JournalEntry& e, std::vector<uint8_t>& bytes, std::string& why) {
    if (!e.backup_path) {
        why = "the update of " + e.device + " was run with --no-backup: there is no backup to write back";
        return false;
    }
    return checked_file(*e.backup_path, *e.backup_sha256, e.part_size, "backup", bytes, why);
}

std::string resume_command(const std::string& device, const std::string& state_option) {
    return "kvx9306 -d " + device + state_arg(state_option) + " resume --yes";
}

std::string resume_restore_command(const std::string& device, const std::string& state_option) {
    return "kvx9306 -d " + device + state_arg(state_option) + " resume --restore --yes";
}

std::string restore_command(const std::string& backup, const std::string& device) {
    return "kvx9306 -d " + device + " restore " + backup + " --yes";
}

}  // namespace companion
