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
        const std::string action = j.contains("action") ? j.at("action").get<std::string>() : "update";
        if (action == "restore") e.action = JournalAction::restore;
        else if (action != "update") {
            why = "\"action\" is neither update nor restore";
            return false;
        }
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
        if (e.action == JournalAction::update) {
            e.image_path = im.at("path").get<std::string>();
            e.image_sha256 = im.at("sha256").get<std::string>();
            e.image_size = json_integer<uint32_t>(im.at("size"));
            e.image_version = im.at("version").get<std::string>();
            // The image is read from the entry's own folder, whatever path it names.
            const size_t slash = e.image_path.rfind('/');
            e.image_name = slash == std::string::npos ? e.image_path : e.image_path.substr(slash + 1);
            if (e.image_name.empty() || e.image_name[0] == '.') {
                why = "\"image\" names no file of the journal";
                return false;
            }
        } else if (!im.is_null()) {
            why = "a restore's \"image\" is not null";
            return false;
        }
        const ojson& bk = j.at("backup");
        if (!bk.is_null()) {
            e.backup_path = bk.at("path").get<std::string>();
            e.backup_sha256 = bk.at("sha256").get<std::string>();
        } else if (e.action == JournalAction::restore) {
            why = "a restore's \"backup\" is null";
            return false;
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

// `folder` null: `path` is read by its path (a backup, the user's file).
bool checked_file(const OwnedFolder* folder, const std::string& name, const std::string& path,
                  const std::string& sha, size_t size, const char* what, std::vector<uint8_t>& bytes,
                  std::string& why) {
    if (folder ? !folder_read(*folder, name, bytes, kMaxFile, why) : !read_whole_file(path, bytes, why, kMaxFile)) {
        why = std::string("the journaled ") + what + " " + why;
        return false;
    }
    const std::string shown = folder ? folder->file(name) : path;
    if (size != 0 && bytes.size() != size) {
        why = std::string("the journaled ") + what + " " + shown + " holds " + std::to_string(bytes.size()) +
              " bytes, not " + std::to_string(size);
        return false;
    }
    if (sha256_hex(bytes) != sha) {
        why = std::string("the journaled ") + what + " " + shown + " no longer matches its SHA-256 " + sha;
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

namespace {

// The two names a host's image takes by turns: a new one never replaces the
// image of the entry in place, which stays whole until the new entry is.
std::string image_name_beside(const OwnedFolder& dir, const std::string& base) {
    std::vector<uint8_t> bytes;
    std::string why;
    JournalEntry current;
    const std::string first = base + ".image";
    if (folder_read(dir, base + ".json", bytes, 1u << 20, why) &&
        parse_entry(dir.file(base + ".json"), std::string(bytes.begin(), bytes.end()), current, why) &&
        current.image_name == first)
        return base + ".2.image";
    return first;
}

ojson entry_head(const HostResult& h, JournalAction action) {
    char id[8], vendor[8];
    std::snprintf(id, sizeof id, "0x%04x", h.target.device_id);
    std::snprintf(vendor, sizeof vendor, "0x%04x", 0x1E4C);
    ojson j;
    j["journal"] = kJournalVersion;
    j["action"] = action == JournalAction::restore ? "restore" : "update";
    j["device"] = device_name(h.target);
    j["vendor"] = vendor;
    j["device_id"] = id;
    j["family"] = h.target.family;
    j["flash_id"] = hex_id(h.flash->id);
    j["part"] = h.flash->row->model;
    j["part_size"] = h.flash->size();
    return j;
}

// Puts the entry `j` of `device` in place: the image first (when there is
// one) under the name the entry in place does not use, then the entry; the
// image the old entry named goes after. On a failure the old entry and its
// image stay as they were, and the new image goes.
bool put_entry(const std::string& state_dir, const std::string& device, ojson& j, std::span<const uint8_t> image,
               const std::array<uint8_t, 6>* version, std::string& error) {
    OwnedFolder dir;
    if (state_subfolder(state_dir, "journal", true, dir, error) != FolderFound::opened) return false;
    const std::string base = file_base(device);
    std::string image_name;
    if (version != nullptr) {
        image_name = image_name_beside(dir, base);
        if (!folder_write(dir, image_name, image, 0644, error)) return false;
        j["image"] = ojson{{"path", dir.file(image_name)},
                           {"sha256", sha256_hex(image)},
                           {"size", image.size()},
                           {"version", version_text(*version)}};
    } else {
        j["image"] = nullptr;
    }
    // The order the documents show: image, backup, plan, started after the head.
    ojson entry;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.key() != "image" && it.key() != "backup" && it.key() != "plan" && it.key() != "started")
            entry[it.key()] = it.value();
    for (const char* key : {"image", "backup", "plan", "started"}) entry[key] = j[key];
    const std::string text = json_dump(entry, 2) + "\n";
    if (!folder_write(dir, base + ".json", std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644, error)) {
        std::string ignored;
        if (!image_name.empty()) (void)folder_remove(dir, image_name, ignored);
        return false;
    }
    for (const std::string& other : {base + ".image", base + ".2.image"}) {
        std::string ignored;
        if (other != image_name) (void)folder_remove(dir, other, ignored);
    }
    (void)folder_sync(dir);
    return true;
}

}  // namespace

bool journal_begin(const std::string& state_dir, const HostResult& h, std::span<const uint8_t> image,
                   const std::array<uint8_t, 6>& version, std::string& error) {
    ojson j = entry_head(h, JournalAction::update);
    j["backup"] = h.backup ? ojson{{"path", h.backup->path}, {"sha256", h.backup->sha256}} : ojson(nullptr);
    j["plan"] = ojson{{"erase", ranges(h.erase)}, {"write", ranges(h.write)}};
    j["started"] = utc_stamp();
    return put_entry(state_dir, device_name(h.target), j, image, &version, error);
}

bool journal_begin_restore(const std::string& state_dir, const HostResult& h, const std::string& backup,
                           const std::string& sha256, std::string& error) {
    ojson j = entry_head(h, JournalAction::restore);
    j["backup"] = ojson{{"path", backup}, {"sha256", sha256}};
    // The whole part is made equal to the backup, block by block as it differs.
    j["plan"] = ojson{{"erase", ojson::array()}, {"write", ranges({Range{0, h.flash->size()}})}};
    j["started"] = utc_stamp();
    return put_entry(state_dir, device_name(h.target), j, {}, nullptr, error);
}

bool journal_end(const std::string& state_dir, const std::string& device, std::string& error) {
    OwnedFolder dir;
    switch (state_subfolder(state_dir, "journal", false, dir, error)) {
        case FolderFound::missing: error.clear(); return true;
        case FolderFound::refused: return false;
        case FolderFound::opened: break;
    }
    const std::string base = file_base(device);
    if (!folder_remove(dir, base + ".json", error)) return false;
    std::string ignored;
    (void)folder_remove(dir, base + ".image", ignored);
    (void)folder_remove(dir, base + ".2.image", ignored);
    (void)folder_sync(dir);
    return true;
}

JournalScan journal_scan(const std::string& state_dir) {
    JournalScan scan;
    // Nothing is taken from a folder that another user may change.
    auto dir = std::make_shared<OwnedFolder>();
    std::string why;
    switch (state_subfolder(state_dir, "journal", false, *dir, why)) {
        case FolderFound::missing: return scan;
        case FolderFound::refused: scan.refused = why; return scan;
        case FolderFound::opened: break;
    }
    for (const std::string& n : folder_names(*dir)) {
        // Temporary files of a write cut short start with a dot: never entries.
        if (n.empty() || n[0] == '.' || n.size() < 6 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
        const std::string path = dir->file(n);
        std::vector<uint8_t> bytes;
        JournalEntry e;
        if (!folder_read(*dir, n, bytes, 1u << 20, why)) {
            scan.bad.push_back({path, why});
            continue;
        }
        if (!parse_entry(path, std::string(bytes.begin(), bytes.end()), e, why)) {
            scan.bad.push_back({path, why});
            continue;
        }
        e.folder = dir;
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
    if (e.action == JournalAction::restore) {
        why = "the entry of " + e.device + " is of a restore, which has no image: resume writes its backup";
        return false;
    }
    if (!e.folder) return checked_file(nullptr, "", e.image_path, e.image_sha256, e.image_size, "image", bytes, why);
    return checked_file(e.folder.get(), e.image_name, e.image_path, e.image_sha256, e.image_size, "image", bytes, why);
}

std::string journal_work(const JournalEntry& e) {
    if (e.action == JournalAction::restore) return "restore from " + e.backup_path.value_or("");
    return "update to " + e.image_version;
}

bool journal_backup(const JournalEntry& e, std::vector<uint8_t>& bytes, std::string& why) {
    if (!e.backup_path) {
        why = "the update of " + e.device + " was run with --no-backup: there is no backup to write back";
        return false;
    }
    return checked_file(nullptr, "", *e.backup_path, *e.backup_sha256, e.part_size, "backup", bytes, why);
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
