// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/fwupd_json.h"

#include "programs/kvx9306/device/fwupd_identity.h"

namespace companion {

namespace {

using ojson = nlohmann::ordered_json;

const HistoryEntry* last_entry(const std::vector<HistoryEntry>& history, const std::string& device_id) {
    for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->device_id == device_id) return &*it;
    return nullptr;
}

}  // namespace

ojson fwupd_devices(const std::vector<HostResult>& hosts, const std::vector<HistoryEntry>& history, int64_t now) {
    ojson devices = ojson::array();
    for (const HostResult& h : hosts) {
        const std::string id = fwupd_device_id(h.target);
        const HistoryEntry* last = last_entry(history, id);
        ojson d;
        d["Name"] = fwupd_device_name(h.target);
        d["DeviceId"] = id;
        ojson instance_ids = ojson::array(), guids = ojson::array();
        for (const devids::InstanceId& i : h.instance_ids) {
            instance_ids.push_back(i.id);
            guids.push_back(i.guid);
        }
        d["InstanceIds"] = std::move(instance_ids);
        d["Guid"] = std::move(guids);
        d["Plugin"] = "kvx9306";
        d["Protocols"] = ojson::array({kFwupdProtocol});
        // A card in the machine, whatever its flash part; fwupd 2.0 keeps
        // "backup-before-install" among its own plugins' private flags.
        ojson flags = ojson::array({"internal"});
        for (const std::string& f : h.fwupd_flags)
            if (f != "backup-before-install") flags.push_back(f);
        d["Flags"] = std::move(flags);
        d["Vendor"] = "PCI vendor 0x1E4C";
        d["VendorIds"] = ojson::array({kFwupdVendorId});
        if (h.version) d["Version"] = version_text(*h.version);
        d["VersionFormat"] = "plain";
        d["Created"] = last != nullptr ? last->device_created : now;
        d["Modified"] = last != nullptr ? last->device_modified : now;
        if (last != nullptr) {
            d["UpdateState"] = last->update_state;
            if (!last->update_error.empty()) d["UpdateError"] = last->update_error;
        }
        devices.push_back(std::move(d));
    }
    return ojson{{"Devices", std::move(devices)}};
}

ojson history_json(const std::vector<HistoryEntry>& history) {
    ojson list = ojson::array();
    for (const HistoryEntry& e : history)
        list.push_back(ojson{{"device_id", e.device_id},
                             {"update_state", e.update_state},
                             {"update_error", e.update_error},
                             {"filename", e.filename},
                             {"display_name", e.display_name},
                             {"plugin", e.plugin},
                             {"device_created", e.device_created},
                             {"device_modified", e.device_modified},
                             {"checksum", e.checksum},
                             {"version_old", e.version_old},
                             {"version_new", e.version_new},
                             {"checksum_device", e.checksum_device},
                             {"install_duration", e.install_duration},
                             {"kind", e.kind},
                             {"device", e.device},
                             {"guids", e.guids}});
    return list;
}

ojson lvfs_report(const std::vector<HistoryEntry>& history, const std::string& machine_id, const ojson& metadata) {
    ojson reports = ojson::array();
    for (const HistoryEntry& e : history) {
        if (!e.cabinet || (e.kind != "update" && e.kind != "resume")) continue;
        ojson r;
        // The LVFS finds the cabinet by the SHA-1 or the SHA-256 of the
        // file it serves; SHA-256 here, SHA-1 in the report's metadata.
        r["Checksum"] = e.checksum_sha256;
        r["ChecksumDevice"] = ojson::array({e.checksum_device});
        r["DeviceId"] = e.device_id;
        r["UpdateState"] = e.update_state;
        if (!e.update_error.empty()) r["UpdateError"] = e.update_error;
        r["VersionOld"] = e.version_old;
        r["VersionNew"] = e.version_new;
        r["Guid"] = e.guids;
        r["Plugin"] = e.plugin;
        r["Created"] = e.device_created;
        r["Modified"] = e.device_modified;
        r["InstallDuration"] = e.install_duration;
        r["Metadata"] = ojson{{"ChecksumSha1", e.checksum}, {"UpdateKind", e.kind}, {"DisplayName", e.display_name}};
        reports.push_back(std::move(r));
    }
    return ojson{{"ReportType", "history"},
                 {"ReportVersion", 2},
                 {"MachineId", machine_id},
                 {"Metadata", metadata},
                 {"Reports", std::move(reports)}};
}

}  // namespace companion
