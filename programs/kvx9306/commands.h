// SPDX-License-Identifier: GPL-2.0-or-later
// The companion's commands. Each fills the report and returns the exit code.
#pragma once
#include <string>
#include <vector>

#include "programs/kvx9306/device/device.h"
#include "programs/kvx9306/image/update_image.h"
#include "programs/kvx9306/document/report.h"

namespace companion {

struct Options {
    std::vector<std::string> devices;
    bool json = false;
    std::string log;
    std::vector<std::string> parts_files;  // --parts
    std::string trust_dir;                 // update, verify of a cabinet: --trust
    std::string command;
    std::string output_dir = ".";  // backup
    std::string image;             // update, verify
    std::string config;            // update, verify (optional), check (required)
    bool yes = false, dry_run = false, force = false;
    std::string backup_dir = ".";
    bool no_backup = false;  // update: the user keeps the old image some other way
    bool allow_test_image = false;  // update: a test image may go to a real controller
    bool restore = false;     // resume --restore
    std::string backup_file;  // restore
    std::string state_dir;   // empty: state_folder()'s default
    std::string expect_version;              // metrics
    std::vector<std::string> expect_images;  // metrics
    std::string textfile_dir;                // metrics
    unsigned jobs = 1;       // hosts worked on at once (0: all; the first host of an update alone first)
    bool full = false;       // update: erase and write everything, as the section update does
};

int run_list(const Options& o, const std::vector<Target>& targets, Report& r);
int run_backup(const Options& o, const std::vector<Target>& targets, Report& r);
int run_update(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r);
int run_verify(const Options& o, const Image& image, const std::vector<Target>& targets, Report& r);
// What every command shows of a host: IDs, versions, link, flash part, driver.
HostResult describe_host(const Target& t);
// `expected` is the 10-byte record of the configuration file's expectations.
int run_check(const Options& o, const uint8_t* expected, const std::vector<Target>& targets, Report& r);

}  // namespace companion
