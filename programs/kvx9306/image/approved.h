// SPDX-License-Identifier: GPL-2.0-or-later
// Approved and blocked firmware: lists of SHA-256 (of an image or a
// cabinet's payload, or of a cabinet file), one a line with # comments,
// from --approved and --blocked and from approved.d/*.conf and
// blocked.d/*.conf in the configuration folder.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "programs/kvx9306/image/update_image.h"

namespace companion {

// A list file is at most this, and all lists together hold at most
// APPROVED_ENTRIES_MAX entries.
constexpr size_t APPROVED_FILE_MAX = 1024 * 1024;
constexpr size_t APPROVED_ENTRIES_MAX = 100000;

struct ApprovalLists {
    bool any_approved = false;  // an approved list exists (even an empty one)
    std::set<std::string> approved, blocked;
};

// The configuration folder: $KVX_CONF_DIR or /etc/kvx9306.
std::string conf_folder();

// Reads the named files and the folder's lists; false with `error`
// ("FILE:LINE: reason") on a file that cannot be read or a line that is no
// SHA-256.
bool approval_lists_load(const std::vector<std::string>& approved_files, const std::vector<std::string>& blocked_files,
                         ApprovalLists& out, std::string& error);

// Empty when `image` may be written; else why not ("not approved: ...").
std::string approval_refusal(const ApprovalLists& lists, const Image& image, const std::string& name);

// Whether an image of this SHA-256 is approved: nullopt where no list is.
std::optional<bool> image_approved(const ApprovalLists& lists, const std::string& sha256);

// Whether lists exist that say anything of an image.
bool approval_lists_given(const ApprovalLists& lists);

// Whether the image a host runs is approved, where the last update's record
// says which one that is: it wrote the image and the host runs its version.
std::optional<bool> running_image_approved(const ApprovalLists& lists, const std::optional<std::string>& running_version,
                                           const std::string& record_result,
                                           const std::optional<std::string>& record_image_version,
                                           const std::optional<std::string>& record_image_sha256,
                                           const std::optional<std::string>& record_cabinet_sha256);

}  // namespace companion
