// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/state/history.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <span>

#include <nlohmann/json.hpp>

#include "base/owned_folder.h"
#include "base/private_dir.h"
#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/journal.h"
#include "programs/kvx9306/state/sha256.h"
#include "programs/kvx9306/state/state_dir.h"

namespace companion {

namespace {

constexpr const char* kFile = "history.json";
// A file written beyond this is not read again for its checksums.
constexpr size_t kMaxWrittenFile = 256u << 20;

// The install duration runs from the start of the run (hosts worked on at
// once share it), as the host's own start is not kept.
const auto g_run_start = std::chrono::steady_clock::now();

using ojson = nlohmann::ordered_json;

std::string hex(const unsigned char* d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string sha1_hex(std::span<const uint8_t> data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return {};
    return hex(md, len);
}

ojson entry_json(const HistoryEntry& e) {
    return ojson{{"kind", e.kind},
                 {"device", e.device},
                 {"device_id", e.device_id},
                 {"update_state", e.update_state},
                 {"update_error", e.update_error},
                 {"filename", e.filename},
                 {"display_name", e.display_name},
                 {"plugin", e.plugin},
                 {"device_created", e.device_created},
                 {"device_modified", e.device_modified},
                 {"checksum", e.checksum},
                 {"checksum_sha256", e.checksum_sha256},
                 {"version_old", e.version_old},
                 {"version_new", e.version_new},
                 {"checksum_device", e.checksum_device},
                 {"install_duration", e.install_duration},
                 {"guids", e.guids},
                 {"cabinet", e.cabinet}};
}

HistoryEntry entry_from(const ojson& j) {
    HistoryEntry e;
    e.kind = j.at("kind").get<std::string>();
    e.device = j.at("device").get<std::string>();
    e.device_id = j.at("device_id").get<std::string>();
    e.update_state = json_integer<int>(j.at("update_state"));
    e.update_error = j.at("update_error").get<std::string>();
    e.filename = j.at("filename").get<std::string>();
    e.display_name = j.at("display_name").get<std::string>();
    e.plugin = j.at("plugin").get<std::string>();
    e.device_created = json_integer<int64_t>(j.at("device_created"));
    e.device_modified = json_integer<int64_t>(j.at("device_modified"));
    e.checksum = j.at("checksum").get<std::string>();
    e.checksum_sha256 = j.at("checksum_sha256").get<std::string>();
    e.version_old = j.at("version_old").get<std::string>();
    e.version_new = j.at("version_new").get<std::string>();
    e.checksum_device = j.at("checksum_device").get<std::string>();
    e.install_duration = json_integer<int64_t>(j.at("install_duration"));
    e.guids = j.at("guids").get<std::vector<std::string>>();
    e.cabinet = j.at("cabinet").get<bool>();
    return e;
}

bool is_cabinet_bytes(std::span<const uint8_t> b) {
    return b.size() >= 4 && b[0] == 'M' && b[1] == 'S' && b[2] == 'C' && b[3] == 'F';
}

}  // namespace

const char* history_kind_name(HistoryKind k) {
    switch (k) {
        case HistoryKind::update: return "update";
        case HistoryKind::resume: return "resume";
        case HistoryKind::restore: return "restore";
        case HistoryKind::rollback: return "rollback";
    }
    return "update";
}

bool history_read(const std::string& state_dir, std::vector<HistoryEntry>& out, std::string& why) {
    out.clear();
    // Opened once and read relative to it: the folder cannot be swapped between a check and the read.
    OwnedFolder state;
    switch (folder_open(state_dir, FolderRule::owned, FolderMake{}, state, why)) {
        case FolderFound::missing: why.clear(); return true;
        case FolderFound::refused: return false;
        case FolderFound::opened: break;
    }
    const std::string path = state.file(kFile);
    if (!folder_has(state, kFile)) return true;  // nothing written yet
    std::vector<uint8_t> bytes;
    if (!folder_read(state, kFile, bytes, kHistoryMaxBytes, why)) return false;
    try {
        const ojson j = json_parse_lossless(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const ojson& entries = j.at("entries");
        if (!entries.is_array() || entries.size() > kHistoryMax) {
            why = path + ": not a history file (no list of at most " + std::to_string(kHistoryMax) + " entries)";
            return false;
        }
        for (const ojson& e : entries) out.push_back(entry_from(e));
    } catch (const nlohmann::json::exception& ex) {
        why = path + ": not a history file (" + ex.what() + ")";
        out.clear();
        return false;
    }
    return true;
}

void history_append(const std::string& state_dir, HistoryKind kind, const HostResult& h, const std::string& file,
                    std::span<const uint8_t> payload) {
    static std::mutex one_at_a_time;
    const std::lock_guard<std::mutex> lock(one_at_a_time);
    HistoryEntry e;
    e.kind = history_kind_name(kind);
    e.device = device_name(h.target);
    e.device_id = fwupd_device_id(h.target);
    const bool ok = h.result == Outcome::updated || h.result == Outcome::resumed || h.result == Outcome::restored;
    e.update_state = ok ? kUpdateStateSuccess : kUpdateStateFailed;
    if (!ok) e.update_error = h.reason.value_or("failed");
    // Absolute, as the run's folder is not the reader's.
    char* absolute = file.empty() ? nullptr : ::realpath(file.c_str(), nullptr);
    e.filename = absolute != nullptr ? absolute : file;
    std::free(absolute);
    e.display_name = fwupd_device_name(h.target);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    e.device_created = e.device_modified = now;
    // The file a run writes is the same for all its hosts: read and summed
    // once a run, not once a host.
    struct FileSums {
        std::string sha1, sha256;
        bool cabinet = false;
    };
    static std::map<std::string, FileSums> sums_of;
    std::string why;
    auto known = sums_of.find(file);
    if (known == sums_of.end() && !file.empty()) {
        std::vector<uint8_t> bytes;
        if (read_whole_file(file, bytes, why, kMaxWrittenFile))
            known = sums_of.emplace(file, FileSums{sha1_hex(bytes), sha256_hex(bytes), is_cabinet_bytes(bytes)}).first;
    }
    if (known != sums_of.end()) {
        e.checksum = known->second.sha1;
        e.checksum_sha256 = known->second.sha256;
        e.cabinet = known->second.cabinet;
    }
    const auto& before = h.found_version ? h.found_version : h.version;
    if (before) e.version_old = version_text(*before);
    if (h.version) e.version_new = version_text(*h.version);
    e.checksum_device = payload.empty() ? e.checksum_sha256 : sha256_hex(payload);
    e.install_duration = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_run_start).count();
    for (const devids::InstanceId& i : h.instance_ids.empty() ? fwupd_instance_ids(h.target) : h.instance_ids)
        e.guids.push_back(i.guid);

    std::vector<HistoryEntry> entries;
    if (!history_read(state_dir, entries, why)) {
        // A file that cannot be read is kept for the admin, not overwritten.
        std::fprintf(stderr, "kvx9306: note: the %s of %s is not kept in the history: %s\n", e.kind.c_str(),
                     e.device.c_str(), why.c_str());
        return;
    }
    for (const HistoryEntry& old : entries)
        if (old.device_id == e.device_id) {
            e.device_created = old.device_created;
            break;
        }
    entries.push_back(std::move(e));
    // The oldest go first.
    const size_t drop = entries.size() > kHistoryMax ? entries.size() - kHistoryMax : 0;
    ojson list = ojson::array();
    for (size_t i = drop; i < entries.size(); ++i) list.push_back(entry_json(entries[i]));
    ojson doc{{"version", 1}, {"entries", std::move(list)}};
    const HistoryEntry& added = entries.back();
    const std::string text = json_dump(doc, 1) + "\n";
    OwnedFolder state;
    if (folder_open(state_dir, FolderRule::owned, FolderMake{true, true, 0755}, state, why) != FolderFound::opened ||
        !folder_write(state, kFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644, why))
        std::fprintf(stderr, "kvx9306: note: the %s of %s is not kept in the history: %s\n", added.kind.c_str(),
                     added.device.c_str(), why.c_str());
}

}  // namespace companion
