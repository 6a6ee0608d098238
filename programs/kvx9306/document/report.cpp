// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/document/report.h"

#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "programs/kvx9306/document/events.h"
#include "programs/kvx9306/document/json_text.h"

namespace companion {

namespace {

struct OutcomeName {
    Outcome outcome;
    const char* name;
};
// The names of the JSON document's "result", part of its stable interface.
constexpr OutcomeName kOutcomeNames[] = {
    {Outcome::none, ""},
    {Outcome::listed, "listed"},
    {Outcome::backed_up, "backed_up"},
    {Outcome::up_to_date, "up_to_date"},
    {Outcome::would_update, "would_update"},
    {Outcome::pending, "pending"},
    {Outcome::updated, "updated"},
    {Outcome::skipped, "skipped"},
    {Outcome::not_applicable, "not_applicable"},
    {Outcome::failed, "failed"},
    {Outcome::equal, "equal"},
    {Outcome::different, "different"},
    {Outcome::pass, "pass"},
    {Outcome::fail, "fail"},
    {Outcome::interrupted, "interrupted"},
    {Outcome::resumed, "resumed"},
    {Outcome::restored, "restored"},
    {Outcome::rolled_back, "rolled_back"},
};
// One row per outcome, in order: a new outcome without its name does not build.
constexpr bool names_every_outcome() {
    for (size_t i = 0; i < std::size(kOutcomeNames); ++i)
        if (kOutcomeNames[i].outcome != static_cast<Outcome>(i)) return false;
    return std::size(kOutcomeNames) == static_cast<size_t>(Outcome::rolled_back) + 1;
}
static_assert(names_every_outcome());

}  // namespace

const char* outcome_name(Outcome o) {
    const auto i = static_cast<size_t>(o);
    return i < std::size(kOutcomeNames) ? kOutcomeNames[i].name : "";
}

void events_results(const Report& r) {
    for (const HostResult& h : r.hosts) events_result(device_name(h.target), outcome_name(h.result));
}

namespace {

using ojson = nlohmann::ordered_json;

std::string hex_byte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

const char* link_speed(uint8_t link) {
    switch (link & 0x0F) {
        case 3: return "Gen3";
        case 2: return "Gen2";
        case 1: return "Gen1";
        default: return "unknown";
    }
}

const char* link_width(uint8_t link) {
    switch (link & 0xF0) {
        case 0x40: return "x4";
        case 0x20: return "x2";
        case 0x10: return "x1";
        default: return "unknown";
    }
}

std::string id_text(const std::array<uint8_t, 3>& id) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02x %02x %02x", id[0], id[1], id[2]);
    return buf;
}

template <typename T, typename F>
ojson opt(const std::optional<T>& v, F f) {
    return v ? ojson(f(*v)) : ojson(nullptr);
}

ojson check_json(const Check& c) {
    return ojson{{"current", c.current ? ojson(*c.current) : ojson(nullptr)},
                 {"expected", c.expected},
                 {"pass", c.pass}};
}

// The check after a write: each check in order, its result and what failed.
ojson health_json(const hostio::HostCheck& c) {
    ojson checks = ojson::array();
    for (const hostio::HostCheckLine& l : c.lines)
        checks.push_back(ojson{{"name", hostio::host_check_name(l.item)},
                               {"passed", l.passed},
                               {"detail", l.detail.empty() ? ojson(nullptr) : ojson(l.detail)}});
    return ojson{{"passed", c.passed()},
                 {"back_after_ms", c.back_after_ms ? ojson(*c.back_after_ms) : ojson(nullptr)},
                 {"checks", std::move(checks)}};
}

ojson ranges_json(const std::vector<Range>& rs) {
    ojson a = ojson::array();
    for (const Range& r : rs) a.push_back(ojson{{"address", r.address}, {"size", r.size}});
    return a;
}

ojson host_json(const std::string& command, const HostResult& h) {
    ojson j;
    j["device"] = device_name(h.target);
    char id[8];
    std::snprintf(id, sizeof id, "0x%04x", h.target.device_id);
    j["device_id"] = id;
    j["family"] = family_name(h.target.family);
    j["firmware_version"] = opt(h.version, version_text);
    j["subsystem_vendor"] = hex4(h.svid);
    j["subsystem"] = hex4(h.ssid);
    j["link"] = ojson{{"speed", link_speed(h.link)}, {"width", link_width(h.link)}, {"raw", hex_byte(h.link)}};
    j["flash"] = h.flash ? ojson{{"id", id_text(h.flash->id)}, {"model", h.flash->row->model}, {"size", h.flash->size()}}
                         : ojson(nullptr);
    // Only a row from a parts file says where it came from.
    if (h.flash && !h.flash->parts_file.empty()) j["flash"]["parts_file"] = h.flash->parts_file;
    j["driver"] = h.driver ? ojson(*h.driver) : ojson(nullptr);
    j["result"] = outcome_name(h.result);
    j["reason"] = h.skip ? ojson(skip_reason_code(*h.skip)) : h.reason ? ojson(*h.reason) : ojson(nullptr);
    if (command == "update" || command == "verify") j["detail"] = h.detail ? ojson(*h.detail) : ojson(nullptr);
    j["backup"] = h.backup ? ojson{{"path", h.backup->path}, {"sha256", h.backup->sha256}, {"size", h.backup->size}}
                           : ojson(nullptr);
    j["first_difference"] = h.first_difference ? ojson(*h.first_difference) : ojson(nullptr);
    if (h.recovery)
        j["recovery"] = ojson{{"backup", h.recovery->backup ? ojson(*h.recovery->backup) : ojson(nullptr)},
                              {"resume", h.recovery->resume},
                              {"restore", h.recovery->restore ? ojson(*h.recovery->restore) : ojson(nullptr)}};
    if (h.health) j["health"] = health_json(*h.health);
    if (h.rollback_health) j["rollback_health"] = health_json(*h.rollback_health);
    if (command == "list" && h.rolled_back_from)
        j["last_update"] = ojson{{"result", "rolled_back"}, {"image_version", *h.rolled_back_from}};
    if (command == "list") {
        ojson ids = ojson::array(), guids = ojson::array();
        for (const devids::InstanceId& i : h.instance_ids) {
            ids.push_back(i.id);
            guids.push_back(i.guid);
        }
        j["instance_ids"] = std::move(ids);
        j["guids"] = std::move(guids);
        j["flags"] = h.fwupd_flags;
        if (h.approval_asked)
            j["running_image_approved"] = h.running_approved ? ojson(*h.running_approved) : ojson(nullptr);
    }
    if (command == "update" || command == "verify") j["image_version"] = opt(h.image_version, version_text);
    // The version the host ran when the update found it (firmware_version is the one after).
    if (command == "update") j["found_version"] = opt(h.found_version ? h.found_version : h.version, version_text);
    if (command == "update")
        j["plan"] = h.has_plan ? ojson{{"mode", h.plan_mode},
                                       {"erase", ranges_json(h.erase)},
                                       {"write", ranges_json(h.write)},
                                       {"verify", ranges_json(h.verify)}}
                               : ojson(nullptr);
    if (h.from_metadata) {
        auto ref = [](const ReleaseRef& r) {
            return ojson{{"id", r.id}, {"version", r.version}, {"location", r.location}};
        };
        j["release"] = h.release ? ref(*h.release) : ojson(nullptr);
        j["no_release"] = h.release ? ojson(nullptr) : ojson(h.no_release);
        ojson passed = ojson::array();
        for (const PassedOver& p : h.passed_over) {
            ojson e = ref(p.release);
            e["reason"] = p.why;
            passed.push_back(std::move(e));
        }
        j["passed_over"] = std::move(passed);
    }
    if (command == "check")
        j["checks"] = h.has_checks ? ojson{{"firmware_version", check_json(h.check_version)},
                                           {"subsystem", check_json(h.check_ssid)},
                                           {"subsystem_vendor", check_json(h.check_svid)}}
                                   : ojson(nullptr);
    return j;
}

std::string size_text(uint32_t size) {
    char buf[32];
    if (size % 1024 == 0)
        std::snprintf(buf, sizeof buf, "%u KB", size / 1024);
    else
        std::snprintf(buf, sizeof buf, "%u bytes", size);
    return buf;
}

std::string ranges_text(const std::vector<Range>& rs) {
    std::string s;
    for (const Range& r : rs) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s0x%05x-0x%05x", s.empty() ? "" : ", ", r.address, r.address + r.size - 1);
        s += buf;
    }
    return s.empty() ? "nothing" : s;
}

}  // namespace

const char* skip_reason_code(SkipReason why) {
    switch (why) {
        case SkipReason::other_family: return "other_family";
        case SkipReason::chip_version: return "chip_version";
        case SkipReason::part_too_small: return "part_too_small";
    }
    return "other_family";
}

std::string hex4(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v);
    return buf;
}

std::string json_document(const Report& r) {
    ojson j;
    j["version"] = kSchemaVersion;
    j["command"] = r.command ? ojson(*r.command) : ojson(nullptr);
    j["dry_run"] = r.dry_run;
    j["changed"] = r.changed;
    ojson hosts = ojson::array();
    for (const HostResult& h : r.hosts) hosts.push_back(host_json(r.command.value_or(""), h));
    if (r.metadata) j["metadata"] = *r.metadata;
    if (r.cabinet) {
        ojson c;
        c["file"] = r.cabinet->file;
        c["guids"] = r.cabinet->provides;
        c["jcat_checksum"] = r.cabinet->jcat_checksum;
        c["signature"] = r.cabinet->signature_checked ? ojson(r.cabinet->signer.empty() ? "verified" : r.cabinet->signer)
                                                      : ojson(nullptr);
        j["cabinet"] = std::move(c);
    }
    j["hosts"] = std::move(hosts);
    ojson errors = ojson::array();
    for (const ErrorEntry& e : r.errors)
        errors.push_back(ojson{{"device", e.device ? ojson(*e.device) : ojson(nullptr)}, {"message", e.message}});
    j["errors"] = std::move(errors);
    if (r.note) j["note"] = *r.note;
    return json_dump(j, 2);
}

namespace {

// The commands that finish what was cut off, or undo it.
void print_recovery(std::FILE* out, const RecoverySteps& s) {
    if (s.of_restore) {
        std::fprintf(out, "    to finish the restore: %s\n", s.resume.c_str());
        return;
    }
    std::fprintf(out, "    to finish the update: %s\n", s.resume.c_str());
    if (s.restore) std::fprintf(out, "    to put the old ROM back: %s\n", s.restore->c_str());
}

// --metadata: the release taken, and why each other one was not.
void print_releases(std::FILE* out, const HostResult& h) {
    if (!h.from_metadata) return;
    if (h.release)
        std::fprintf(out, "    release %s (%s)\n", h.release->version.c_str(), h.release->location.c_str());
    else
        std::fprintf(out, "    release none: %s\n", h.no_release.c_str());
    for (const PassedOver& p : h.passed_over)
        std::fprintf(out, "    passed over %s (%s): %s\n", p.release.version.c_str(), p.release.location.c_str(),
                     p.why.c_str());
}

void print_host(std::FILE* out, const std::string& command, const HostResult& h) {
    std::string name = device_name(h.target);
    std::string version = h.version ? version_text(*h.version) : "unknown";
    if (command == "list") {
        std::fprintf(out, "%s %s family %s firmware %s subsystem %04x:%04x link %s %s\n", name.c_str(),
                     hex4(h.target.device_id).c_str() + 2, family_name(h.target.family), version.c_str(), h.svid,
                     h.ssid, link_speed(h.link), link_width(h.link));
        if (h.flash)
            std::fprintf(out, "    flash %s (%s) %s%s%s\n", h.flash->row->model, id_text(h.flash->id).c_str(),
                         size_text(h.flash->size()).c_str(), h.flash->parts_file.empty() ? "" : ", from ",
                         h.flash->parts_file.c_str());
        else
            std::fprintf(out, "    flash unknown\n");
        std::fprintf(out, "    driver %s\n", h.driver ? h.driver->c_str() : "none");
        print_releases(out, h);
        if (h.rolled_back_from)
            std::fprintf(out, "    last update: rolled back (the update to %s failed; the backup was written back)\n",
                         h.rolled_back_from->c_str());
        if (h.result == Outcome::interrupted && h.recovery) {
            std::fprintf(out, "    interrupted: %s\n", h.reason ? h.reason->c_str() : "an update was cut off");
            if (h.recovery->backup) std::fprintf(out, "    backup %s\n", h.recovery->backup->c_str());
            print_recovery(out, *h.recovery);
        }
        return;
    }
    std::fprintf(out, "%s: %s", name.c_str(), h.result == Outcome::pending ? "to be updated" : outcome_name(h.result));
    if (h.image_version && command == "verify") {
        std::fprintf(out, ", running %s, image %s", version.c_str(), version_text(*h.image_version).c_str());
    } else if (h.image_version) {
        std::string from = h.found_version ? version_text(*h.found_version) : version;
        std::fprintf(out, ", %s -> %s", from.c_str(), version_text(*h.image_version).c_str());
    }
    if (h.detail) std::fprintf(out, " (%s)", h.detail->c_str());
    else if (h.reason) std::fprintf(out, " (%s)", h.reason->c_str());
    std::fprintf(out, "\n");
    if (h.has_plan && h.result != Outcome::up_to_date && h.result != Outcome::skipped) {
        std::fprintf(out, "    flash %s, %s%s%s\n", h.flash ? h.flash->row->model : "unknown",
                     h.flash ? size_text(h.flash->size()).c_str() : "",
                     h.flash && !h.flash->parts_file.empty() ? ", from " : "",
                     h.flash ? h.flash->parts_file.c_str() : "");
        std::fprintf(out, "    erase %s\n    write %s\n", ranges_text(h.erase).c_str(), ranges_text(h.write).c_str());
    }
    if (command != "list") print_releases(out, h);
    if (h.first_difference) std::fprintf(out, "    first difference at 0x%05x\n", *h.first_difference);
    if (h.backup) std::fprintf(out, "    backup %s\n    sha256 %s\n", h.backup->path.c_str(), h.backup->sha256.c_str());
    if (h.has_checks) {
        for (const auto& [label, c] : {std::pair<const char*, const Check&>{"firmware", h.check_version},
                                       {"subsystem", h.check_ssid},
                                       {"subsystem vendor", h.check_svid}})
            std::fprintf(out, "    %-16s %-16s expected %-16s %s\n", label, c.current ? c.current->c_str() : "unknown",
                         c.expected.c_str(), c.pass ? "pass" : "FAIL");
    }
    if (h.recovery) {
        if (h.recovery->backup && !h.backup) std::fprintf(out, "    backup %s\n", h.recovery->backup->c_str());
        print_recovery(out, *h.recovery);
    }
}

}  // namespace

void print_text(const Report& r) {
    const std::string command = r.command.value_or("");
    if (r.metadata) std::fprintf(stdout, "metadata %s: JCat SHA-256 matches\n", r.metadata->c_str());
    if (r.cabinet)
        std::fprintf(stdout, "cabinet %s: %zu GUID%s, %s, %s\n", r.cabinet->file.c_str(), r.cabinet->provides.size(),
                     r.cabinet->provides.size() == 1 ? "" : "s",
                     r.cabinet->jcat_checksum ? "JCat SHA-256 matches" : "no JCat SHA-256",
                     r.cabinet->signature_checked
                         ? ("signature by " + (r.cabinet->signer.empty() ? std::string("a trusted key") : r.cabinet->signer) +
                            " verified")
                               .c_str()
                         : "signature not checked (no --trust)");
    for (const HostResult& h : r.hosts) print_host(stdout, command, h);
    if (r.note) std::fprintf(stdout, "%s\n", r.note->c_str());
    for (const ErrorEntry& e : r.errors) {
        if (e.said) continue;
        if (e.device)
            std::fprintf(stderr, "kvx9306: %s: %s\n", e.device->c_str(), e.message.c_str());
        else
            std::fprintf(stderr, "kvx9306: %s\n", e.message.c_str());
    }
}

void print_plan(const Report& r) {
    for (const HostResult& h : r.hosts) print_host(stderr, "update", h);
    std::fflush(stderr);
}

}  // namespace companion
