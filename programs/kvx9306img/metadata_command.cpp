// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306img metadata: a folder of cabinets as a firmware remote serves it,
// its metadata (firmware.xml.gz), the JCat beside it and a PULP_MANIFEST.
#include "programs/kvx9306img/cab_command.h"

#include <dirent.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/cabinet/cabinet.h"
#include "lib/cabinet/metadata.h"
#include "lib/image/image_file.h"
#include "programs/kvx9306img/messages.h"

namespace {

using img::EXIT_INVALID;
using img::EXIT_OK;
using img::EXIT_USAGE;
using img::error;
using img::usage_error;

bool cab_file_name(const std::string& n) {
    return n.size() > 4 && (n.compare(n.size() - 4, 4, ".cab") == 0 || n.compare(n.size() - 4, 4, ".CAB") == 0);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cabinets of DIR by name, regular files only, at most the bound.
bool list_cabinets(const std::string& dir, std::vector<std::string>& names, std::string& why) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        why = dir + ": not a readable folder";
        return false;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        struct stat st {};
        if (!cab_file_name(n) || ::stat(join(dir, n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (names.size() >= cab::METADATA_COMPONENTS_MAX) {
            ::closedir(d);
            why = dir + ": more than " + std::to_string(cab::METADATA_COMPONENTS_MAX) + " cabinets";
            return false;
        }
        names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

int cmd_metadata(const MetadataArgs& a) {
    if (!a.dir || !a.output) return usage_error("metadata needs one DIR and -o FILE");
    if (a.sign_cert.has_value() != a.sign_key.has_value())
        return usage_error("--sign-cert and --sign-key go together");
    if (a.base_uri && (a.base_uri->empty() || a.base_uri->find_first_of(" \t\r\n<>\"") != std::string::npos))
        return usage_error("--base-uri " + *a.base_uri + ": give a URI without blanks");
    std::string why;
    std::vector<std::string> names;
    if (!list_cabinets(*a.dir, names, why)) return error(EXIT_USAGE, why);
    if (names.empty()) return error(EXIT_USAGE, *a.dir + ": holds no *.cab");

    cab::Metadata md;
    md.origin = "local";
    struct Listed {
        std::string name, sha256;
        uint64_t size;
    };
    std::vector<Listed> manifest;
    for (const std::string& n : names) {
        cab::CabinetEntry e;
        e.filename = n;
        std::vector<uint8_t> bytes;
        if (!cab::cab_file_read(join(*a.dir, n), bytes, why)) return error(EXIT_USAGE, why);
        if (!cab::cab_load(bytes, "", e.loaded, why)) return error(EXIT_INVALID, join(*a.dir, n) + ": " + why);
        e.sha256 = cab::sha256_hex(bytes);
        e.size = bytes.size();
        md.components.push_back(cab::metadata_component(e, a.base_uri.value_or("")));
        manifest.push_back({n, e.sha256, e.size});
    }
    const std::string xml = cab::metadata_build(md);
    // What is written is what kvx9306 reads: checked the way it reads it.
    cab::Metadata back;
    if (!cab::metadata_parse(xml, back, why) || back.components.size() != md.components.size())
        return error(EXIT_INVALID, "internal error: the metadata does not read back (" + why + "); nothing written");
    std::vector<uint8_t> gz, jcat;
    if (!cab::gzip_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()), gz, why))
        return error(EXIT_USAGE, why);
    std::optional<cab::SignWith> sign;
    if (a.sign_cert) {
        std::vector<uint8_t> c, k;
        if (!cab::cab_file_read(*a.sign_cert, c, why) || !cab::cab_file_read(*a.sign_key, k, why))
            return error(EXIT_USAGE, why);
        sign = cab::SignWith{c, k};
    }
    const std::string out = *a.output, out_name = base_of(out);
    if (!cab::jcat_for_file(out_name, gz, sign, jcat, why)) return error(EXIT_USAGE, why);
    // The manifest lists every file a mirror syncs: the cabinets when they
    // are in the output's folder, the metadata and its JCat.
    std::string pulp;
    char* here = ::realpath(folder_of(out).c_str(), nullptr);
    char* there = ::realpath(a.dir->c_str(), nullptr);
    const bool beside = here != nullptr && there != nullptr && std::string(here) == there;
    std::free(here);
    std::free(there);
    if (beside)
        for (const Listed& l : manifest) pulp += l.name + "," + l.sha256 + "," + std::to_string(l.size) + "\n";
    pulp += out_name + "," + cab::sha256_hex(gz) + "," + std::to_string(gz.size()) + "\n";
    pulp += out_name + ".jcat," + cab::sha256_hex(jcat) + "," + std::to_string(jcat.size()) + "\n";
    // Each file renamed into place whole; until the JCat follows the new
    // metadata, a reader refuses the pair as a stale mirror.
    const std::string manifest_path = join(folder_of(out), "PULP_MANIFEST");
    if (!image_file_write(out, gz, &why) || !image_file_write(out + ".jcat", jcat, &why) ||
        !image_file_write(manifest_path,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pulp.data()), pulp.size()), &why))
        return error(EXIT_USAGE, why);
    std::printf("wrote %s (%zu bytes; %zu cabinet%s), %s.jcat%s and %s\n", out.c_str(), gz.size(), names.size(),
                names.size() == 1 ? "" : "s", out.c_str(), sign ? " (signed)" : "", manifest_path.c_str());
    return EXIT_OK;
}
