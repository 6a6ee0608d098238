// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/last_update.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/state/state_dir.h"
#include "base/private_dir.h"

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
    if (!rollbacks.empty()) j["rollbacks"] = rollbacks;
    std::string name = device_name(h.target);
    for (char& c : name)
        if (c == ':') c = '_';
    std::string error;
    const std::string folder = state_dir + "/" + kFolder;
    if (!owned_dir_ensure(state_dir, error) || !owned_dir_ensure(folder, error) ||
        !write_file_atomically(folder, name + ".json", json_dump(j, 2) + "\n", error))
        std::fprintf(stderr, "kvx9306: note: the update of %s is not recorded: %s\n", device_name(h.target).c_str(),
                     error.c_str());
}

std::map<std::string, UpdateRecord> read_update_records(const std::string& state_dir,
                                                        std::vector<std::string>& problems) {
    std::map<std::string, UpdateRecord> out;
    const std::string folder = state_dir + "/" + kFolder;
    for (const std::string& f : {state_dir, folder}) {
        std::string why;
        const OwnedDir state = owned_dir_check(f, why);
        if (state == OwnedDir::missing) return out;
        if (state == OwnedDir::refused) {
            problems.push_back(why + "; nothing in it is read");
            return out;
        }
    }
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return out;  // no update recorded yet
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
        const std::string path = folder + "/" + name;
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        try {
            auto j = json_parse_lossless(text.str());
            UpdateRecord r;
            r.device = j.at("device").get<std::string>();
            r.time = json_integer<int64_t>(j.at("time"));
            r.result = j.at("result").get<std::string>();
            if (j.contains("image_version") && j["image_version"].is_string())
                r.image_version = j["image_version"].get<std::string>();
            if (j.contains("firmware_version") && j["firmware_version"].is_string())
                r.firmware_version = j["firmware_version"].get<std::string>();
            if (j.contains("rollbacks"))
                for (const auto& [reason, n] : j["rollbacks"].items()) r.rollbacks[reason] = json_integer<int64_t>(n);
            out[r.device] = r;
        } catch (const nlohmann::json::exception& ex) {
            problems.push_back(path + ": not an update record (" + ex.what() + ")");
        }
    }
    ::closedir(d);
    return out;
}

}  // namespace companion
