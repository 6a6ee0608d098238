// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's commands. Each fills the report and returns the exit code.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "programs/kvx9306/cmd_metrics.h"
#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/hosts/by_release.h"
#include "programs/kvx9306/hosts/select.h"
#include "programs/kvx9306/image/approved.h"
#include "programs/kvx9306/image/update_image.h"
#include "programs/kvx9306/document/report.h"
#include "programs/kvx9306/station/station.h"

namespace companion {

struct Options {
    std::vector<std::string> devices;
    bool json = false;
    std::string log;
    std::string events;  // --events FILE or fd:N (the commands that read or write ROMs)
    std::vector<std::string> parts_files;  // --parts
    std::string trust_dir;                 // update, verify of a cabinet: --trust
    std::string command;
    std::string output_dir = ".";  // backup
    std::string image;             // update, verify
    std::string config;            // update, verify (optional), check (required)
    bool yes = false, dry_run = false, force = false;
    std::string backup_dir = ".";
    bool no_backup = false;  // update: the user keeps the old image some other way
    bool rollback = false;   // update, resume: a host whose write or check fails gets this run's backup back
    bool allow_test_image = false;  // update: a test image may go to a real controller
    bool restore = false;     // resume --restore
    std::string backup_file;  // restore
    std::string state_dir;   // empty: state_folder()'s default
    std::string expect_version;              // metrics
    std::vector<std::string> expect_images;  // metrics
    std::string textfile_dir;                // metrics
    unsigned jobs = 1;       // hosts worked on at once (0: all; the first host of an update alone first)
    bool full = false;       // update: erase and write everything, as the section update does
    // fwupd's shapes
    std::string format;                           // list: --format (fwupd)
    std::string report_output;                    // report: -o (empty: stdout)
    std::string sign_cert, sign_key;              // report: the signature's certificate and key
    std::string metadata;    // update, verify, list: a remote's metadata instead of IMAGE
    bool allow_reinstall = false, allow_older = false;  // update --metadata: the running or an older release
    std::vector<std::string> approved_files, blocked_files;  // update, list: --approved, --blocked
    StationOptions station;  // station
};

// What a command's run has at hand once its options are read: the main
// program fills it, the command's steps read it.
struct CommandRun {
    Options& o;
    Report& r;
    std::vector<Address> named;    // -d, as given (duplicates included)
    Image image;                   // the commands that need an image
    std::optional<MetricsRun> metrics;  // metrics: its figures and what they are held against
    std::array<uint8_t, 10> expected{};  // check: the configuration file's expectations
    // A command with output of its own (list --format fwupd, history,
    // report): printed instead of the report, whose errors go to stderr...
    std::optional<std::string> own_output;
    // ...or members added to the JSON document (history --json).
    nlohmann::ordered_json document_members = nlohmann::ordered_json::object();
    std::optional<RemoteMetadata> remote;  // --metadata, read and checked
    ApprovalLists approvals;               // update, list: the approved and blocked lists
};

// The commands, one file each (cmd_NAME.cpp). Each `cmd_NAME` runs once the
// run lock is taken and the machine reached, fills the report and returns
// the exit code. The `_refusal` and `_inputs` steps run before any device is
// touched: a non-empty answer is the usage error that ends the run.
int cmd_list(CommandRun& run);
int cmd_backup(CommandRun& run);
int cmd_update(CommandRun& run);
int cmd_verify(CommandRun& run);
int cmd_check(CommandRun& run);
int cmd_metrics(CommandRun& run);
int cmd_resume(CommandRun& run);
int cmd_restore(CommandRun& run);
int cmd_history(CommandRun& run);
int cmd_report(CommandRun& run);
std::string cmd_list_refusal(const Options& o);
std::string cmd_report_refusal(const Options& o);
int cmd_station(CommandRun& run);
std::string cmd_backup_refusal(const Options& o);
std::string cmd_update_refusal(const Options& o);
std::string cmd_restore_inputs(CommandRun& run);
std::string cmd_metrics_inputs(CommandRun& run);
std::string cmd_check_inputs(CommandRun& run);
std::string cmd_station_inputs(CommandRun& run);

int run_list(const Options& o, const std::vector<Target>& targets, Report& r);
int run_backup(const Options& o, const std::vector<Target>& targets, Report& r);
int run_update(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r);
int run_verify(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r);
// `expected` is the 10-byte record of the configuration file's expectations.
int run_check(const Options& o, const uint8_t* expected, const std::vector<Target>& targets, Report& r);
// Both check everything (journal entries, side files, images, backups,
// devices) before the first write: a file that does not parse or whose
// checksum fails ends the run with EXIT_USAGE, a device that is not there
// with EXIT_NO_DEVICE, nothing written.
int run_resume(const Options& o, const std::vector<std::string>& devices, Report& r);
int run_restore(const Options& o, Report& r);

// What every command shows of a host: IDs, versions, link, flash part, driver.
HostResult describe_host(const Target& t);

}  // namespace companion
