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
#include "programs/kvx9306img/messages.h"

namespace {

using img::EXIT_INVALID;
using img::EXIT_OK;
using img::EXIT_USAGE;
using img::error;
using img::usage_error;

constexpr size_t NOTES_MAX = 64 * 1024;

// Printable, with no blank: a URL or an address as AppStream takes them.
bool one_word(const std::string& s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return !s.empty();
}

bool homepage_ok(const std::string& url) {
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = std::char_traits<char>::length(scheme);
        if (url.size() > n && url.compare(0, n, scheme) == 0) return one_word(url);
    }
    return false;
}

bool contact_ok(const std::string& address) {
    const size_t at = address.find('@');
    return one_word(address) && at != std::string::npos && at > 0 && at + 1 < address.size();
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

int cmd_cab(const CabArgs& a) {
    // The command line first: a mistake there is told before any file is read.
    if (!a.image || !a.output) return usage_error("cab needs one IMAGE and -o FILE.cab");
    if (a.sign_cert.has_value() != a.sign_key.has_value())
        return usage_error("--sign-cert and --sign-key go together");
    std::vector<uint32_t> subsys;
    for (const std::string& value : a.subsys) {
        unsigned v = 0, s = 0;
        char tail;
        if (std::sscanf(value.c_str(), "%4x:%4x%c", &v, &s, &tail) != 2 || v == 0 || s == 0)
            return usage_error("--subsys " + value + ": give SVID:SSID in hex, both non-zero");
        subsys.push_back(v << 16 | s);
    }
    cab::Metainfo m;
    m.date = a.date.value_or(today());
    if (m.date.size() != 10 || m.date[4] != '-' || m.date[7] != '-')
        return usage_error("--date " + m.date + ": give YYYY-MM-DD");
    std::optional<std::string> version;
    if (a.version && !(version = parse_version(*a.version)))
        return usage_error("--version " + *a.version + ": give the version as 190218_01_02_03");
    // AppStream requires an urgency for firmware; unless told, "medium".
    m.urgency = a.urgency.value_or("medium");
    if (m.urgency != "low" && m.urgency != "medium" && m.urgency != "high" && m.urgency != "critical")
        return usage_error("--urgency " + m.urgency + ": low, medium, high or critical");
    if (a.requires_version) {
        cab::Requirement r;
        if (!parse_requirement(*a.requires_version, r))
            return usage_error("--requires-version '" + *a.requires_version +
                               "': give OP VERSION, such as '>= 190218_01_02_03'");
        m.requires_.push_back(r);
    }
    if (a.homepage && !homepage_ok(*a.homepage))
        return usage_error("--homepage " + *a.homepage + ": give an http:// or https:// URL");
    if (a.update_contact && !contact_ok(*a.update_contact))
        return usage_error("--update-contact " + *a.update_contact + ": give an e-mail address");

    const std::string& input = *a.image;
    ImageFile img = image_file_read(input);
    if (img.result != ImageRead::ok) return error(EXIT_USAGE, img.why);
    FwImageInfo info;
    if (fw_image_examine(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &info) < 0 || !info.has_version)
        return error(EXIT_INVALID, input + ": not a valid firmware image");
    const FamilyFacts* fam = family_facts(info.fw_type);

    m.id = a.id.value_or(std::string("org.kvx9306.f") + fam->name + ".firmware");
    m.name = a.name.value_or(std::string("KVX9306 ") + fam->name + " family");
    m.summary = a.summary.value_or(std::string("Firmware for the USB 3.1 host controllers of the ") + fam->name +
                                   " family (0x1e4c)");
    m.description = "Updates the SPI flash of the controller; the update resets the controller, no reboot needed.";
    m.developer_name = a.vendor.value_or("Unknown vendor");
    m.metadata_license = "CC0-1.0";
    m.project_license = a.license.value_or("LicenseRef-proprietary");
    m.url = a.homepage.value_or("");
    m.update_contact = a.update_contact.value_or("");
    m.version_format = "plain";
    m.payload = "firmware.bin";
    m.version = version.value_or(version_text(info.version));
    std::string why;
    if (a.release_notes && !read_text(*a.release_notes, m.release_description, why)) return error(EXIT_USAGE, why);
    if (m.release_description.empty()) m.release_description = "Firmware " + m.version + ".";
    for (const devids::InstanceId& i : cab::family_instance_ids(info.fw_type, subsys)) m.provides.push_back(i.guid);

    std::optional<cab::SignWith> sign;
    if (a.sign_cert) {
        std::vector<uint8_t> c, k;
        if (!cab::cab_file_read(*a.sign_cert, c, why) || !cab::cab_file_read(*a.sign_key, k, why))
            return error(EXIT_USAGE, why);
        sign = cab::SignWith{c, k};
    }
    std::vector<uint8_t> archive;
    if (!cab::cab_build(m, img.bytes, {}, sign, archive, why)) return error(EXIT_USAGE, why);
    // What is written is what kvx9306 will read: checked the way it checks.
    cab::Loaded back;
    if (!cab::cab_load(archive, "", back, why) || back.payload != img.bytes || back.meta.provides != m.provides)
        return error(EXIT_INVALID, "internal error: the cabinet does not read back (" + why + "); nothing written");
    if (!image_file_write(*a.output, archive, &why)) return error(EXIT_USAGE, why);
    std::printf("wrote %s (%zu bytes; firmware %s for the %s family, %zu GUID%s)\n", a.output->c_str(),
                archive.size(), m.version.c_str(), fam->name, m.provides.size(), m.provides.size() == 1 ? "" : "s");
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
