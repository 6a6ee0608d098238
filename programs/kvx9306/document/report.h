// SPDX-License-Identifier: GPL-2.0-or-later
// The result of one run: per host what was found and done, and the errors.
// Printed as the JSON document (--json) or as text for people.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/version_text.h"
#include "lib/hostio/host_check.h"
#include "lib/cabinet/device_ids.h"
#include "lib/spirom/rom_plan.h"
#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/image/update_image.h"

#include "programs/kvx9306/document/exit_codes.h"

namespace companion {

constexpr int kSchemaVersion = 1;

using Range = RomRange;

// Why a host was not given the image; its code is the JSON's `reason`.
enum class SkipReason {
    other_family,    // the image is for the other family (a mixed machine is normal)
    chip_version,    // a 708-family chip whose version byte does not fit the image
    part_too_small,  // the flash part cannot hold the image
};
const char* skip_reason_code(SkipReason why);

struct Check {
    std::optional<std::string> current;
    std::string expected;
    bool pass = false;
};

struct BackupFile {
    std::string path, sha256;
    uint32_t size = 0;
};

// What a command did with a host. The JSON names are in outcome_name().
enum class Outcome : uint8_t {
    none,
    listed,
    backed_up,
    up_to_date,
    would_update,  // a dry run's host that an update would write
    pending,       // to be written by this run
    updated,
    skipped,
    not_applicable,  // the image's family, but a cabinet not for this host
    failed,
    equal,
    different,
    pass,
    fail,
    interrupted,  // an update of the host was cut off: its journal entry waits for resume
    resumed,      // resume finished the journaled update
    restored,     // a backup was written back
    rolled_back,  // the update failed and this run wrote the host's backup back
};
const char* outcome_name(Outcome o);  // "backed_up", "up_to_date", ...

// How a host whose update was cut off or failed is mended: the exact commands.
struct RecoverySteps {
    std::optional<std::string> backup;   // the backup taken before the write
    std::string resume;                  // finishes the update (or the restore) from the journal
    std::optional<std::string> restore;  // writes the backup back
    bool of_restore = false;             // what was cut off is a restore: resume finishes it to the backup
};

// --metadata: a release of the remote, and why one was passed over.
struct ReleaseRef {
    std::string id, version, location;
};
struct PassedOver {
    ReleaseRef release;
    std::string why;
};

struct HostResult {
    Target target;
    std::optional<std::array<uint8_t, 6>> version;
    kvx_status version_status = KVXT_SUCCESS;  // why `version` is missing
    std::optional<std::array<uint8_t, 6>> found_version;  // before an update changed it
    uint16_t svid = 0, ssid = 0;
    uint8_t link = 0;
    std::optional<FlashPart> flash;
    std::optional<IdAnswer> unknown_id;  // what a part that no row knows answered
    std::optional<std::string> driver;
    Outcome result = Outcome::none;
    std::optional<std::string> reason;
    std::optional<SkipReason> skip;      // set for the hosts skipped for these reasons
    std::optional<std::string> detail;   // the sentence behind a reason code
    std::optional<BackupFile> backup;
    std::optional<uint32_t> first_difference;
    std::optional<std::array<uint8_t, 6>> image_version;
    bool has_plan = false;
    std::vector<Range> erase, write, verify;
    const char* plan_mode = "differential";  // or "full"
    bool has_checks = false;
    Check check_version, check_ssid, check_svid;
    // fwupd's names for the host and the flags that apply (fwupd_identity.h).
    std::vector<devids::InstanceId> instance_ids;
    std::vector<std::string> fwupd_flags;
    std::optional<RecoverySteps> recovery;  // a journaled host: what finishes or undoes its update
    // --metadata: the release taken for the host (none: the reason says why) and the others it fits by GUID.
    // Where approved or blocked lists exist: whether the image the host runs
    // (known from the last update's record) is approved; nullopt when unknown.
    bool approval_asked = false;
    std::optional<bool> running_approved;
    std::optional<std::string> image_sha256, cabinet_sha256;  // update: of the image as given, its cabinet
    bool from_metadata = false;
    std::optional<ReleaseRef> release;
    std::string no_release;  // why none was taken
    std::vector<PassedOver> passed_over;
    std::optional<hostio::HostCheck> health;  // the check after its write
    std::optional<hostio::HostCheck> rollback_health;  // the check after its rollback
    const char* rollback_reason = nullptr;  // rolled back for: "write", "verify" or "health"
    // list: the last update's record, where it ended rolled back (the image it was to write).
    std::optional<std::string> rolled_back_from;
};

struct ErrorEntry {
    std::optional<std::string> device;
    std::string message;
    bool said = false;  // already on stderr (the platform says why it cannot start): only in the JSON
};

struct Report {
    std::optional<std::string> command;
    bool dry_run = false;
    bool changed = false;
    std::vector<HostResult> hosts;
    std::vector<ErrorEntry> errors;
    std::optional<std::string> note;  // one line for people: "nothing to resume"
    std::optional<CabinetFacts> cabinet;  // update, verify from a cabinet
    std::optional<std::string> metadata;  // --metadata: the file read

    void error(std::optional<std::string> device, std::string message) {
        errors.push_back({std::move(device), std::move(message)});
    }
    // An error the program has already said on stderr.
    void error_said(std::string message) { errors.push_back({std::nullopt, std::move(message), true}); }
};

std::string hex4(uint16_t v);                                // 0x1e4c

// The JSON document, indented, without a final line end.
std::string json_document(const Report& r);
// The text for people on stdout; errors go to stderr.
void print_text(const Report& r);
// An update's plan, every host as it stands, on stderr before the question.
void print_plan(const Report& r);

}  // namespace companion
