// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/hosts/by_release.h"

#include <algorithm>
#include <map>

#include "base/run_signals.h"
#include "programs/kvx9306/commands.h"
#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/image/cab_image.h"

namespace companion {

namespace {

struct Candidate {
    int component, release;
    std::array<uint8_t, 6> version;
};

ReleaseRef ref_of(const cab::MetaComponent& c, const cab::MetaRelease& r) { return {c.id, r.version, r.location}; }

bool names_host(const cab::MetaComponent& c, const std::vector<devids::InstanceId>& ids) {
    for (const devids::InstanceId& i : ids)
        if (std::find(c.provides.begin(), c.provides.end(), i.guid) != c.provides.end()) return true;
    return false;
}

// The cabinet's file beside the metadata: the last part of its location.
std::string cabinet_path(const RemoteMetadata& m, const std::string& location, std::string& error) {
    const size_t slash = location.rfind('/');
    const std::string name = slash == std::string::npos ? location : location.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos) {
        error = "its location '" + location + "' names no file";
        return {};
    }
    return m.folder + "/" + name;
}

}  // namespace

Taken choose_release(const Options& o, const RemoteMetadata& m, HostResult& h, bool any_version) {
    h.from_metadata = true;
    const auto ids = devids::pci_instance_ids(pci_identity(h.target));
    std::vector<Candidate> all;
    Taken t;
    for (size_t c = 0; c < m.md.components.size(); ++c) {
        const cab::MetaComponent& comp = m.md.components[c];
        if (!names_host(comp, ids)) continue;
        for (size_t r = 0; r < comp.releases.size(); ++r) {
            t.any_for_host = true;
            const auto v = version_bytes(comp.releases[r].version);
            if (!v) {
                h.passed_over.push_back({ref_of(comp, comp.releases[r]), "its version cannot be compared"});
                continue;
            }
            all.push_back({static_cast<int>(c), static_cast<int>(r), *v});
        }
    }
    std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) { return a.version > b.version; });
    std::string running_taken;
    for (const Candidate& k : all) {
        const cab::MetaComponent& comp = m.md.components[static_cast<size_t>(k.component)];
        const cab::MetaRelease& rel = comp.releases[static_cast<size_t>(k.release)];
        const ReleaseRef ref = ref_of(comp, rel);
        if (t.component >= 0 || t.up_to_date) {
            h.passed_over.push_back({ref, t.up_to_date ? "the host runs a newer release that fits it (" + running_taken + ")"
                                                       : "a newer release is taken (" + h.release->version + ")"});
            continue;
        }
        CabinetFacts facts;
        facts.provides = comp.provides;
        facts.requires_ = conditions_of(comp.requires_);
        if (std::string why = cabinet_obstacle(facts, h); !why.empty()) {
            h.passed_over.push_back({ref, why});
            continue;
        }
        if (!any_version) {
            if (!h.version) {
                h.passed_over.push_back({ref, "the running version is unreadable"});
                continue;
            }
            if (k.version == *h.version && !o.allow_reinstall) {
                t.up_to_date = true;
                running_taken = rel.version;
                h.passed_over.push_back({ref, "the host runs it (--allow-reinstall writes it again)"});
                continue;
            }
            if (k.version < *h.version && !o.allow_older) {
                // Nothing newer fits: the host runs a newer release than any that does.
                t.up_to_date = true;
                running_taken = version_text(*h.version);
                h.passed_over.push_back({ref, "older than the running " + version_text(*h.version) + " (--allow-older takes it)"});
                continue;
            }
        }
        t.component = k.component;
        t.release = k.release;
        h.release = ref;
    }
    if (t.component < 0)
        h.no_release = !t.any_for_host ? "the metadata holds no release for this device"
                       : t.up_to_date  ? "the host runs the newest release that fits it, or a newer one"
                                       : "no release of the metadata fits this host";
    return t;
}

int run_by_release(const Options& o, const RemoteMetadata& m, const ApprovalLists& lists,
                   const std::vector<Target>& targets, RunOne run_one, bool any_version, Report& r) {
    r.metadata = m.path;
    r.dry_run = o.dry_run;
    std::vector<HostResult> found(targets.size());
    std::map<std::pair<int, int>, std::vector<size_t>> groups;  // release -> target indexes
    int code = EXIT_OK;
    bool any_up_to_date = false;
    for (size_t i = 0; i < targets.size(); ++i) {
        HostResult& h = found[i] = describe_host(targets[i]);
        const Taken t = choose_release(o, m, h, any_version);
        if (t.component >= 0) {
            groups[{t.component, t.release}].push_back(i);
        } else if (t.up_to_date) {
            h.result = Outcome::up_to_date;
            any_up_to_date = true;
        } else if (!t.any_for_host) {
            h.result = Outcome::skipped;
            h.reason = h.no_release;
        } else {
            h.result = Outcome::not_applicable;
            h.reason = h.no_release;
            r.error(device_name(h.target), h.no_release);
            code = EXIT_HOST_FAILED;
        }
    }
    // Every cabinet read and checked before any run.
    struct Group {
        std::vector<size_t> hosts;
        Image image;
        bool loaded = false;
    };
    std::vector<Group> loaded;
    for (auto& [key, hosts] : groups) {
        const cab::MetaComponent& comp = m.md.components[static_cast<size_t>(key.first)];
        const cab::MetaRelease& rel = comp.releases[static_cast<size_t>(key.second)];
        Group g;
        g.hosts = hosts;
        std::string why;
        const std::string path = cabinet_path(m, rel.location, why);
        if (rel.container_sha256.empty()) why = "the metadata gives no SHA-256 of its cabinet";
        g.loaded = why.empty() && load_cabinet(path, o.trust_dir, o.config, g.image, why, rel.container_sha256);
        if (g.loaded && !rel.content_sha256.empty() && g.image.given_sha256 != rel.content_sha256) {
            why = path + ": its payload is not the one the metadata gives";
            g.loaded = false;
        }
        if (g.loaded) {
            if (std::string refused = approval_refusal(lists, g.image, path); !refused.empty()) {
                r.error(std::nullopt, refused + "; nothing written");
                return EXIT_USAGE;
            }
        } else {
            for (size_t i : hosts) {
                HostResult& h = found[i];
                h.result = Outcome::not_applicable;
                h.reason = "release " + rel.version + " cannot be taken: " + why;
                r.error(device_name(h.target), *h.reason);
            }
            code = EXIT_HOST_FAILED;
            continue;
        }
        loaded.push_back(std::move(g));
    }
    // Hosts not run: as found. Each run's hosts come back from its report.
    std::vector<char> ran(targets.size(), 0);
    std::vector<HostResult> done(targets.size());
    bool stop = false;
    for (Group& g : loaded) {
        std::vector<Target> subset;
        for (size_t i : g.hosts) subset.push_back(targets[i]);
        if (stop || run_signals_pending()) {
            for (size_t i : g.hosts) {
                found[i].result = Outcome::skipped;
                found[i].reason = "not written: the run stopped at an earlier release";
            }
            continue;
        }
        Report sub;
        sub.command = r.command;
        const int sub_code = run_one(o, g.image, subset, sub);
        if (sub_code != EXIT_OK && (code == EXIT_OK || sub_code >= 128 || sub_code == EXIT_NOT_CONFIRMED)) code = sub_code;
        // A failed write stops the run before any other host is touched, as within one run.
        if (sub_code != EXIT_OK && !any_version && !o.dry_run) stop = true;
        r.changed = r.changed || sub.changed;
        for (ErrorEntry& e : sub.errors) r.errors.push_back(std::move(e));
        for (HostResult& h : sub.hosts) {
            for (size_t i : g.hosts) {
                if (device_name(targets[i]) != device_name(h.target)) continue;
                h.from_metadata = true;
                h.release = found[i].release;
                h.passed_over = found[i].passed_over;
                done[i] = std::move(h);
                ran[i] = 1;
                break;
            }
        }
    }
    for (size_t i = 0; i < targets.size(); ++i) r.hosts.push_back(ran[i] ? std::move(done[i]) : std::move(found[i]));
    if (loaded.empty() && !any_up_to_date && code == EXIT_OK) {
        r.error(std::nullopt, "no selected host can take a release of " + m.path);
        code = EXIT_HOST_FAILED;
    }
    return code;
}

}  // namespace companion
