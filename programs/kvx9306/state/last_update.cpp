// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/last_update.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/state/state_dir.h"

namespace companion {

namespace {

constexpr const char* kFolder = "last-update";

}  // namespace

void record_update(const std::string& state_dir, const HostResult& h) {
    std::map<std::string, int64_t> rollbacks;
    {
        std::vector<std::string> ignored;
        const auto before = read_update_records(state_dir, ignored);
        if (auto it = before.find(device_name(h.target)); it != before.end()) rollbacks = it->second.rollbacks;
    }
    if (h.result == Outcome::rolled_back && h.rollback_reason) ++rollbacks[h.rollback_reason];
    nlohmann::ordered_json j;
    j["device"] = device_name(h.target);
    j["time"] = static_cast<int64_t>(std::time(nullptr));
    j["result"] = outcome_name(h.result);
    j["image_version"] = h.image_version ? nlohmann::ordered_json(version_text(*h.image_version)) : nullptr;
    j["firmware_version"] = h.version ? nlohmann::ordered_json(version_text(*h.version)) : nullptr;
    if (h.image_sha256) j["image_sha256"] = *h.image_sha256;
    if (h.cabinet_sha256) j["cabinet_sha256"] = *h.cabinet_sha256;
    if (!rollbacks.empty()) j["rollbacks"] = rollbacks;
    std::string name = device_name(h.target);
    for (char& c : name)
        if (c == ':') c = '_';
    std::string error;
    OwnedFolder folder;
    const std::string text = json_dump(j, 2) + "\n";
    if (state_subfolder(state_dir, kFolder, true, folder, error) != FolderFound::opened ||
        !folder_write(folder, name + ".json",
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644,
                      error))
        std::fprintf(stderr, "kvx9306: note: the update of %s is not recorded: %s\n", device_name(h.target).c_str(),
                     error.c_str());
}

std::map<std::string, UpdateRecord> read_update_records(const std::string& state_dir,
                                                        std::vector<std::string>& problems) {
    std::map<std::string, UpdateRecord> out;
    OwnedFolder folder;
    std::string why;
    switch (state_subfolder(state_dir, kFolder, false, folder, why)) {
        case FolderFound::missing: return out;  // no update recorded yet
        case FolderFound::refused: problems.push_back(why + "; nothing in it is read"); return out;
        case FolderFound::opened: break;
    }
    for (const std::string& name : folder_names(folder)) {
        if (name.empty() || name[0] == '.' || name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
        const std::string path = folder.file(name);
        std::vector<uint8_t> bytes;
        if (!folder_read(folder, name, bytes, 1u << 20, why)) {
            problems.push_back(why + ": not an update record");
            continue;
        }
        const std::string text(bytes.begin(), bytes.end());
        try {
            auto j = json_parse_lossless(text);
            UpdateRecord r;
            r.device = j.at("device").get<std::string>();
            r.time = json_integer<int64_t>(j.at("time"));
            r.result = j.at("result").get<std::string>();
            if (j.contains("image_version") && j["image_version"].is_string())
                r.image_version = j["image_version"].get<std::string>();
            for (const auto& [key, into] : {std::pair{"image_sha256", &r.image_sha256}, std::pair{"cabinet_sha256", &r.cabinet_sha256}})
                if (j.contains(key) && j[key].is_string()) *into = j[key].get<std::string>();
            if (j.contains("firmware_version") && j["firmware_version"].is_string())
                r.firmware_version = j["firmware_version"].get<std::string>();
            if (j.contains("rollbacks"))
                for (const auto& [reason, n] : j["rollbacks"].items()) r.rollbacks[reason] = json_integer<int64_t>(n);
            out[r.device] = r;
        } catch (const nlohmann::json::exception& ex) {
            problems.push_back(path + ": not an update record (" + ex.what() + ")");
        }
    }
    return out;
}

}  // namespace companion
