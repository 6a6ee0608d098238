// SPDX-License-Identifier: GPL-2.0-or-later
// What the commands do to one host alike: describe it, read its part, back
// it up, compare it with an image, and say why it failed or was passed over.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "programs/kvx9306/commands.h"

namespace companion {

std::string status_text(kvx_status st);

// A version that could not be read names its cause (a mailbox time-out is
// the controller's, not the flash part's).
std::string version_unreadable(const HostResult& h);
// Names what the part answered and where a row for it goes; when the
// controller did not even give its version, that is the cause.
std::string unidentified(const HostResult& h);

void fail(Report& r, HostResult& h, const std::string& why);

// The whole part, read once.
bool read_part(const HostResult& h, std::vector<uint8_t>& rom, std::string& why, const char* phase);
// Saves `rom`, the part as read, as the host's backup file.
bool save_backup(HostResult& h, const std::string& dir, const std::vector<uint8_t>& rom, std::string& why);
bool take_backup(HostResult& h, const std::string& dir, std::string& why);

// True when `rom` holds the image at every place an update puts it.
bool holds_image(const std::vector<uint8_t>& rom, const Image& image);
// Compares the ROM with the image at each place an update puts it. Returns
// the first differing ROM address, or nothing when every byte is equal.
std::optional<uint32_t> first_difference(const HostResult& h, const Image& image, kvx_status* st,
                                         const char* phase);

struct Obstacle {
    std::string why;                  // empty: none
    std::optional<SkipReason> skip;   // set when the host is skipped rather than failed
};

// Why the image cannot go onto this host, if it cannot.
Obstacle image_obstacle(const HostResult& h, const Image& image);
void skip_host(HostResult& h, const Obstacle& ob);

// No false success: a run that gave the image to no host, or met a host of
// the image's family that cannot take it, fails, and its errors say which
// hosts made it fail. A mixed machine, some hosts done and the others of the
// other family, is a success.
int image_run_rule(Report& r, int code, std::initializer_list<Outcome> done_results);

// A host of the image's family that the cabinet is not for, or whose state
// its requirements rule out, cannot take the image: nothing is written to it
// and the run does not end in success.
bool cannot_take_cabinet(Report& r, HostResult& h, const Image& image);

// Each host's result and errors, filled by whichever worker takes it and
// joined to the report in host order.
struct HostWork {
    std::vector<HostResult> hosts;
    std::vector<Report> notes;
    explicit HostWork(size_t n) : hosts(n), notes(n) {}
    void join(Report& r) {
        for (size_t i = 0; i < hosts.size(); ++i) {
            for (ErrorEntry& e : notes[i].errors) r.errors.push_back(std::move(e));
            r.hosts.push_back(std::move(hosts[i]));
        }
    }
};

std::vector<std::string> names_of(const std::vector<Target>& targets);

// The commands that finish or undo a journaled update of `h`.
RecoverySteps recovery_of(const Options& o, const HostResult& h, const std::optional<std::string>& backup);
// A host with a journaled update that was cut off shows as interrupted.
void mark_interrupted(const Options& o, HostResult& h);

// Asks `question` on stderr; true for a yes on stdin.
bool confirm_text(const std::string& question);

}  // namespace companion
