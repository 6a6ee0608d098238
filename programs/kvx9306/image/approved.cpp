// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/image/approved.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>

#include "base/environment.h"
#include "base/ini_lines.h"

namespace companion {

namespace {

constexpr size_t LINE_MAX_CHARS = 256;

bool load_list(const std::string& path, std::set<std::string>& into, size_t& total, std::string& error) {
    std::string text;
    if (ini_read_file(path, APPROVED_FILE_MAX, text, error) != IniRead::ok) return false;
    IniReader r{text, path, LINE_MAX_CHARS};
    if (!ini_check_text(r, error)) return false;
    std::string_view line;
    while (ini_next(r, line, error)) {
        std::string sum(line);
        bool hex = sum.size() == 64;
        for (char& c : sum) {
            hex = hex && std::isxdigit(static_cast<unsigned char>(c));
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (!hex) return ini_fail(r, r.line, "not a SHA-256 (64 hex digits): '" + std::string(line) + "'", error);
        if (++total > APPROVED_ENTRIES_MAX)
            return ini_fail(r, r.line, "more than " + std::to_string(APPROVED_ENTRIES_MAX) + " entries in all", error);
        into.insert(sum);
    }
    return error.empty();
}

// DIR/*.conf by name.
bool load_folder(const std::string& dir, std::set<std::string>& into, size_t& total, bool& any, std::string& error) {
    DIR* d = ::opendir(dir.c_str());
    // A folder that is not there holds no list; one that cannot be read
    // might, and is not taken for empty.
    if (d == nullptr && errno == ENOENT) return true;
    if (d == nullptr) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".conf") == 0 && n[0] != '.') names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        any = true;
        if (!load_list(dir + "/" + n, into, total, error)) return false;
    }
    return true;
}

}  // namespace

std::string conf_folder() {
    const char* env = kvx_env(KvxVar::conf_dir);
    return env != nullptr ? env : "/etc/kvx9306";
}

bool approval_lists_load(const std::vector<std::string>& approved_files, const std::vector<std::string>& blocked_files,
                         ApprovalLists& out, std::string& error) {
    out = ApprovalLists{};
    size_t total = 0;
    bool blocked_any = false;
    const std::string conf = conf_folder();
    for (const std::string& f : approved_files) {
        out.any_approved = true;
        if (!load_list(f, out.approved, total, error)) return false;
    }
    if (!load_folder(conf + "/approved.d", out.approved, total, out.any_approved, error)) return false;
    for (const std::string& f : blocked_files)
        if (!load_list(f, out.blocked, total, error)) return false;
    return load_folder(conf + "/blocked.d", out.blocked, total, blocked_any, error);
}

std::string approval_refusal(const ApprovalLists& lists, const Image& image, const std::string& name) {
    std::vector<std::string> sums = {image.given_sha256};
    if (image.cabinet && !image.cabinet->sha256.empty()) sums.push_back(image.cabinet->sha256);
    for (const std::string& s : sums)
        if (lists.blocked.count(s))
            return "blocked: " + name + " (SHA-256 " + s + ") is on a blocked list";
    if (!lists.any_approved) return {};
    for (const std::string& s : sums)
        if (lists.approved.count(s)) return {};
    return "not approved: " + name + " (SHA-256 " + sums.back() + ") is on no approved list";
}

std::optional<bool> image_approved(const ApprovalLists& lists, const std::string& sha256) {
    if (lists.blocked.count(sha256)) return false;
    if (!lists.any_approved) return lists.blocked.empty() ? std::nullopt : std::optional<bool>(true);
    return lists.approved.count(sha256) != 0;
}

bool approval_lists_given(const ApprovalLists& lists) { return lists.any_approved || !lists.blocked.empty(); }

std::optional<bool> running_image_approved(const ApprovalLists& lists, const std::optional<std::string>& running_version,
                                           const std::string& record_result,
                                           const std::optional<std::string>& record_image_version,
                                           const std::optional<std::string>& record_image_sha256,
                                           const std::optional<std::string>& record_cabinet_sha256) {
    if (!approval_lists_given(lists) || record_result != "updated" || !record_image_sha256 || !running_version ||
        record_image_version != running_version)
        return std::nullopt;
    // As the update judged it: either checksum on a blocked list blocks, either on an approved one approves.
    const std::optional<bool> by_image = image_approved(lists, *record_image_sha256);
    if (!record_cabinet_sha256) return by_image;
    const std::optional<bool> by_cabinet = image_approved(lists, *record_cabinet_sha256);
    if (lists.blocked.count(*record_image_sha256) || lists.blocked.count(*record_cabinet_sha256)) return false;
    return by_image.value_or(false) || by_cabinet.value_or(false);
}

}  // namespace companion
