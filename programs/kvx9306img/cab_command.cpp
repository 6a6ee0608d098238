// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306img cab and info of a cabinet: firmware in the form the LVFS and
// fwupd take it (built only with the cabinet support).
#include "programs/kvx9306img/cab_command.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "lib/cabinet/cabinet.h"
#include "base/family.h"
#include "lib/image/fw_image.h"
#include "lib/image/image_file.h"
#include "base/version_text.h"

namespace {

constexpr int EXIT_OK = 0, EXIT_INVALID = 1, EXIT_USAGE = 2;
constexpr size_t NOTES_MAX = 64 * 1024;

int fail(int code, const std::string& msg) {
    std::fprintf(stderr, "kvx9306img: %s\n", msg.c_str());
    if (code == EXIT_USAGE && msg.find("cab needs") != std::string::npos)
        std::fprintf(stderr, "Try 'kvx9306img --help' for more information.\n");
    return code;
}


// "190218_01_02_03" or 12 hex digits, as the version is written everywhere.
std::optional<std::string> parse_version(std::string s) {
    std::string hex;
    for (char c : s)
        if (c != '_') hex += c;
    if (hex.size() != 12 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    if (s.size() != 12 && !(s.size() == 15 && s[6] == '_' && s[9] == '_' && s[12] == '_')) return std::nullopt;
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex.substr(0, 6) + "_" + hex.substr(6, 2) + "_" + hex.substr(8, 2) + "_" + hex.substr(10, 2);
}

// ">= X", "> X", "= X", "<= X", "< X", "!= X" as fwupd's compare words.
bool parse_requirement(const std::string& text, cab::Requirement& r) {
    static const std::pair<const char*, const char*> ops[] = {{">=", "ge"}, {"<=", "le"}, {"!=", "ne"}, {"==", "eq"},
                                                              {">", "gt"},  {"<", "lt"},  {"=", "eq"}};
    std::string t = text;
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    for (const auto& [op, word] : ops) {
        if (t.rfind(op, 0) != 0) continue;
        std::string v = t.substr(std::char_traits<char>::length(op));
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        auto parsed = parse_version(v);
        if (!parsed) return false;
        r.kind = cab::Requirement::Kind::firmware_version;
        r.compare = word;
        r.version = *parsed;
        return true;
    }
    return false;
}

bool read_text(const std::string& path, std::string& out, std::string& why) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = path + ": cannot be read";
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() <= NOTES_MAX) out.append(buf, n);
    std::fclose(f);
    if (out.size() > NOTES_MAX) {
        why = path + ": larger than 64 KB";
        return false;
    }
    return true;
}

std::string today() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

int cmd_cab(int argc, char** argv) {
    std::vector<std::string> pos;
    std::optional<std::string> out, id, name, summary, version, urgency, notes, requires_v, vendor, license, date,
        cert, key;
    std::vector<uint32_t> subsys;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.empty() || a[0] != '-' || a == "-") {
            pos.push_back(a);
            continue;
        }
        std::string value;
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return fail(EXIT_USAGE, "option '" + a + "' needs a value");
        }
        std::optional<std::string>* slot = a == "-o"                 ? &out
                                           : a == "--id"             ? &id
                                           : a == "--name"           ? &name
                                           : a == "--summary"        ? &summary
                                           : a == "--version"        ? &version
                                           : a == "--urgency"        ? &urgency
                                           : a == "--release-notes"  ? &notes
                                           : a == "--requires-version" ? &requires_v
                                           : a == "--vendor"         ? &vendor
                                           : a == "--license"        ? &license
                                           : a == "--date"           ? &date
                                           : a == "--sign-cert"      ? &cert
                                           : a == "--sign-key"       ? &key
                                                                     : nullptr;
        if (a == "--subsys") {
            unsigned v = 0, s = 0;
            char tail;
            if (std::sscanf(value.c_str(), "%4x:%4x%c", &v, &s, &tail) != 2 || v == 0 || s == 0)
                return fail(EXIT_USAGE, "--subsys " + value + ": give SVID:SSID in hex, both non-zero");
            subsys.push_back(v << 16 | s);
            continue;
        }
        if (slot == nullptr) return fail(EXIT_USAGE, "unknown option '" + a + "'");
        *slot = value;
    }
    if (pos.size() != 1 || !out) return fail(EXIT_USAGE, "cab needs one IMAGE and -o FILE.cab");
    if (cert.has_value() != key.has_value()) return fail(EXIT_USAGE, "--sign-cert and --sign-key go together");

    const std::string& input = pos[0];
    ImageFile img = image_file_read(input);
    if (img.result != ImageRead::ok) return fail(EXIT_USAGE, img.why);
    FwImageInfo info;
    if (fw_image_examine(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &info) < 0 || !info.has_version)
        return fail(EXIT_INVALID, input + ": not a valid firmware image");
    const FamilyFacts* fam = family_facts(info.fw_type);

    cab::Metainfo m;
    m.id = id.value_or(std::string("org.kvx9306.f") + fam->name + ".firmware");
    m.name = name.value_or(std::string("KVX9306 ") + fam->name + " family");
    m.summary = summary.value_or(std::string("Firmware for the USB 3.1 host controllers of the ") + fam->name +
                                 " family (0x1e4c)");
    m.description = "Updates the SPI flash of the controller; the update resets the controller, no reboot needed.";
    m.developer_name = vendor.value_or("Unknown vendor");
    m.metadata_license = "CC0-1.0";
    m.project_license = license.value_or("LicenseRef-proprietary");
    m.version_format = "plain";
    m.payload = "firmware.bin";
    m.date = date.value_or(today());
    if (m.date.size() != 10 || m.date[4] != '-' || m.date[7] != '-')
        return fail(EXIT_USAGE, "--date " + m.date + ": give YYYY-MM-DD");
    if (version) {
        auto v = parse_version(*version);
        if (!v) return fail(EXIT_USAGE, "--version " + *version + ": give the version as 190218_01_02_03");
        m.version = *v;
    } else {
        m.version = version_text(info.version);
    }
    // AppStream requires an urgency for firmware; unless told, "medium".
    m.urgency = "medium";
    if (urgency) {
        if (*urgency != "low" && *urgency != "medium" && *urgency != "high" && *urgency != "critical")
            return fail(EXIT_USAGE, "--urgency " + *urgency + ": low, medium, high or critical");
        m.urgency = *urgency;
    }
    std::string why;
    if (notes && !read_text(*notes, m.release_description, why)) return fail(EXIT_USAGE, why);
    if (m.release_description.empty()) m.release_description = "Firmware " + m.version + ".";
    if (requires_v) {
        cab::Requirement r;
        if (!parse_requirement(*requires_v, r))
            return fail(EXIT_USAGE, "--requires-version '" + *requires_v + "': give OP VERSION, such as '>= 190218_01_02_03'");
        m.requires_.push_back(r);
    }
    for (const devids::InstanceId& i : cab::family_instance_ids(info.fw_type, subsys)) m.provides.push_back(i.guid);

    std::optional<cab::SignWith> sign;
    if (cert) {
        std::vector<uint8_t> c, k;
        if (!cab::cab_file_read(*cert, c, why) || !cab::cab_file_read(*key, k, why)) return fail(EXIT_USAGE, why);
        sign = cab::SignWith{c, k};
    }
    std::vector<uint8_t> archive;
    if (!cab::cab_build(m, img.bytes, {}, sign, archive, why)) return fail(EXIT_USAGE, why);
    // What is written is what kvx9306 will read: checked the way it checks.
    cab::Loaded back;
    if (!cab::cab_load(archive, "", back, why) || back.payload != img.bytes || back.meta.provides != m.provides)
        return fail(EXIT_INVALID, "internal error: the cabinet does not read back (" + why + "); nothing written");
    if (!image_file_write(*out, archive, &why)) return fail(EXIT_USAGE, why);
    std::printf("wrote %s (%zu bytes; firmware %s for the %s family, %zu GUID%s)\n", out->c_str(), archive.size(),
                m.version.c_str(), fam->name, m.provides.size(), m.provides.size() == 1 ? "" : "s");
    return EXIT_OK;
}

int cab_info(const std::string& path, const std::vector<uint8_t>& bytes, int (*image_info)(const std::vector<uint8_t>&)) {
    cab::Loaded c;
    std::string why;
    if (!cab::cab_load(bytes, "", c, why)) {
        std::printf("cabinet: %s\nvalid: no, %s\n", path.c_str(), why.c_str());
        return EXIT_INVALID;
    }
    const cab::Metainfo& m = c.meta;
    std::printf("cabinet: %s\n", path.c_str());
    std::printf("metainfo: %s\n", c.metainfo_name.c_str());
    std::printf("id: %s\nname: %s\nsummary: %s\n", m.id.c_str(), m.name.c_str(), m.summary.c_str());
    std::printf("developer: %s\nlicense: %s\n", m.developer_name.c_str(), m.project_license.c_str());
    for (const std::string& g : m.provides) std::printf("provides: %s\n", g.c_str());
    for (const cab::Requirement& r : m.requires_)
        std::printf("requires: %s %s %s\n",
                    r.kind == cab::Requirement::Kind::firmware_version ? "firmware" : r.text.c_str(),
                    r.compare.c_str(), r.version.c_str());
    std::printf("release: %s\ndate: %s\nurgency: %s\n", m.version.c_str(), m.date.c_str(),
                m.urgency.empty() ? "unknown" : m.urgency.c_str());
    std::printf("payload: %s\npayload_sha256: %s\n", m.payload.c_str(), m.content_sha256.c_str());
    if (m.installed_size) std::printf("installed_size: %llu\n", static_cast<unsigned long long>(*m.installed_size));
    std::printf("jcat: %s\n", c.jcat_name.empty() ? "none" : (c.jcat_name + (c.checksum_in_jcat ? ", SHA-256 matches" : "")).c_str());
    std::printf("\n");
    return image_info(c.payload);
}
