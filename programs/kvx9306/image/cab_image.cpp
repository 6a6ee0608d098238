// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/image/cab_image.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "programs/kvx9306/device/fwupd_identity.h"
#include "programs/kvx9306/state/sha256.h"
#if KVX_HAVE_CAB
#include "programs/kvx9306/image/cab_plugin.h"
#endif

namespace companion {

std::optional<std::array<uint8_t, 6>> version_bytes(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '_') hex += c;
    if (hex.size() != 12 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    std::array<uint8_t, 6> v{};
    for (size_t i = 0; i < 6; ++i) v[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return v;
}

namespace {

bool known_compare(const std::string& c) {
    return c == "eq" || c == "ne" || c == "lt" || c == "le" || c == "gt" || c == "ge";
}

bool holds(const std::array<uint8_t, 6>& running, const std::string& compare, const std::array<uint8_t, 6>& want) {
    const int d = running < want ? -1 : running > want ? 1 : 0;
    if (compare == "eq") return d == 0;
    if (compare == "ne") return d != 0;
    if (compare == "lt") return d < 0;
    if (compare == "le") return d <= 0;
    if (compare == "gt") return d > 0;
    return d >= 0;  // ge
}

const char* compare_text(const std::string& c) {
    return c == "eq" ? "=" : c == "ne" ? "!=" : c == "lt" ? "<" : c == "le" ? "<=" : c == "gt" ? ">" : ">=";
}

}  // namespace

bool is_cabinet(const std::string& path) {
    if (path.size() > 4) {
        std::string tail = path.substr(path.size() - 4);
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == ".cab") return true;
    }
    // A pipe is read once, by the image reader: only regular files are peeked
    // at (and the open of a FIFO would wait for its writer).
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char magic[4] = {};
    bool cab = false;
    if (std::fseek(f, 0, SEEK_SET) == 0 && std::ftell(f) == 0)
        cab = std::fread(magic, 1, 4, f) == 4 && std::memcmp(magic, "MSCF", 4) == 0;
    std::fclose(f);
    return cab;
}

#if KVX_HAVE_CAB

bool load_metadata(const std::string& path, const std::string& trust_dir, cab::Metadata& md, std::string& folder,
                   std::string& error) {
    const CabPlugin* plugin = cab_plugin(error);
    if (plugin == nullptr) {
        error = path + ": firmware metadata; " + error;
        return false;
    }
    return plugin->metadata_read(path, trust_dir, md, folder, error);
}

bool load_cabinet(const std::string& path, const std::string& trust_dir, const std::string& config, Image& image,
                  std::string& error, const std::string& container_sha256) {
    const CabPlugin* plugin = cab_plugin(error);
    if (plugin == nullptr) {
        error = path + ": a firmware cabinet; " + error;
        return false;
    }
    std::vector<uint8_t> archive;
    if (!plugin->file_read(path, archive, error)) return false;
    const std::string sha = sha256_hex(archive);
    if (!container_sha256.empty() && sha != container_sha256) {
        error = path + ": its SHA-256 is not the one the metadata gives (" + container_sha256 + ")";
        return false;
    }
    cab::Loaded c;
    std::string why;
    if (!plugin->load(archive, trust_dir, c, why)) {
        error = path + ": " + why;
        return false;
    }
    CabinetFacts facts;
    facts.file = path;
    facts.sha256 = sha;
    facts.provides = c.meta.provides;
    facts.jcat_checksum = c.checksum_in_jcat;
    facts.signature_checked = c.signature_checked;
    facts.signer = c.signer;
    for (const cab::Requirement& r : c.meta.requires_) {
        // A condition on the running version that cannot be read is a fault
        // of the archive, not of a host.
        if (r.kind == cab::Requirement::Kind::firmware_version &&
            (!known_compare(r.compare) || !version_bytes(r.version))) {
            error = path + ": the metainfo requires a firmware version that cannot be compared ('" + r.compare +
                    "' '" + r.version + "')";
            return false;
        }
    }
    facts.requires_ = conditions_of(c.meta.requires_);
    if (!load_image_bytes(std::move(c.payload), path + ":" + c.meta.payload, config, image, error)) return false;
    image.cabinet = std::move(facts);
    return true;
}

#else

bool load_metadata(const std::string& path, const std::string&, cab::Metadata&, std::string&, std::string& error) {
    error = path + ": firmware metadata; this kvx9306 was built without cabinets (KVX_WITH_CAB; Debian: "
                   "libgcab-dev libxml2-dev libjcat-dev libglib2.0-dev)";
    return false;
}

bool load_cabinet(const std::string& path, const std::string&, const std::string&, Image&, std::string& error,
                  const std::string&) {
    error = path + ": a firmware cabinet; this kvx9306 was built without cabinets (KVX_WITH_CAB; Debian: "
                   "libgcab-dev libxml2-dev libjcat-dev libglib2.0-dev)";
    return false;
}

#endif

std::vector<CabinetFacts::Condition> conditions_of(const std::vector<cab::Requirement>& requires_) {
    std::vector<CabinetFacts::Condition> out;
    for (const cab::Requirement& r : requires_) {
        CabinetFacts::Condition k;
        k.element = r.kind == cab::Requirement::Kind::hardware ? "hardware"
                    : r.kind == cab::Requirement::Kind::client ? "id"
                                                               : "firmware";
        k.compare = r.compare;
        k.version = r.version;
        k.text = r.text;
        out.push_back(k);
    }
    return out;
}

std::string cabinet_obstacle(const CabinetFacts& c, const HostResult& h) {
    const auto ids = devids::pci_instance_ids(pci_identity(h.target));
    bool named = false;
    for (const devids::InstanceId& i : ids)
        for (const std::string& g : c.provides)
            if (g == i.guid) named = true;
    if (!named) return "the cabinet is not for this device: it names none of its GUIDs (" + ids.front().id + " " +
                       ids.front().guid + ")";
    for (const CabinetFacts::Condition& k : c.requires_) {
        if (k.element == "id") continue;  // a client's own version: not ours to judge
        if (k.element != "firmware" || !k.text.empty())
            return "the cabinet requires " + k.element + (k.text.empty() ? "" : " " + k.text) +
                   ", which kvx9306 cannot check";
        if (!h.version) return "the cabinet requires firmware " + std::string(compare_text(k.compare)) + " " +
                               k.version + " and the running version is unreadable";
        const auto want = version_bytes(k.version);
        if (!want || !known_compare(k.compare))
            return "the cabinet requires a firmware version that cannot be compared ('" + k.compare + "' '" +
                   k.version + "')";
        if (!holds(*h.version, k.compare, *want))
            return "the cabinet requires firmware " + std::string(compare_text(k.compare)) + " " + k.version +
                   ", the host runs " + version_text(*h.version);
    }
    return {};
}

}  // namespace companion
