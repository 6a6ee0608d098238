// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306: the companion for scripts and fleets. Host selection, options,
// the JSON document and the exit codes; the work is the tool's own routines.
#include <fcntl.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "programs/kvx9306/json_text.h"
#include "programs/kvx9306/backup_file.h"
#include "base/environment.h"
#include "programs/kvx9306/cab_image.h"
#include "programs/kvx9306/commands.h"
#include "programs/kvx9306/resume.h"
#include "programs/kvx9306/metrics.h"
#include "programs/kvx9306/state_dir.h"
#include "lib/spirom/pacing.h"
#include "programs/kvx9306/parallel.h"
#include "programs/kvx9306/progress.h"
#include "programs/kvx9306/signal_document.h"
#include "lib/image/config_file.h"
#include "lib/image/test_image.h"
#include "base/temp_files.h"
#include "base/fifo_open.h"
#include "base/log.h"
#include "base/std_streams.h"
#include "platform/platform.h"
#include "base/run_lock.h"
#include "base/run_signals.h"

using namespace companion;

namespace {

// The release is the one the other programs and the Debian package carry.
constexpr const char* kVersion = "kvx9306 " KVX_VERSION " (JSON document version 1)";

struct Address {
    uint32_t domain, bus, device, function;
};

// [DDDD:]BB:DD.F, hexadecimal, as lspci writes it.
bool parse_address(const std::string& text, Address& a) {
    static const std::regex re("^(?:([0-9a-fA-F]{1,4}):)?([0-9a-fA-F]{1,2}):([0-9a-fA-F]{1,2})\\.([0-7])$");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return false;
    a.domain = m[1].matched ? static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16)) : 0;
    a.bus = static_cast<uint32_t>(std::stoul(m[2].str(), nullptr, 16));
    a.device = static_cast<uint32_t>(std::stoul(m[3].str(), nullptr, 16));
    a.function = static_cast<uint32_t>(std::stoul(m[4].str(), nullptr, 16));
    return a.device <= 0x1F;
}

int finish(const Options& o, Report& r, int code) {
    // A log that lost text fails the run as lost output does.
    if (std::optional<int> err = routine_log_error()) {
        r.error(std::nullopt, "--log " + o.log + ": " + std::strerror(*err) + "; the log is incomplete");
        if (code == EXIT_OK) code = EXIT_HOST_FAILED;
    }
    // A signal from here on ends the run after this ending, which names one
    // caught meanwhile.
    const FinalOutput out;
    out.name_signal(r);
    if (o.json) {
        std::string doc = json_document(r);
        stdout_write(doc + "\n");
    } else {
        print_text(r);
    }
    stdout_flush();
    std::fflush(stderr);
    return code;
}

// Metrics go to stdout, or with --textfile into DIR/kvx9306.prom; --json
// prints the document with the same figures. A file that cannot be written
// fails the run with exit 2 and leaves the previous file as it was.
int finish_metrics(const Options& o, Report& r, const std::vector<MetricFamily>& families, int code) {
    const std::string text = exposition_text(families);
    if (!o.textfile_dir.empty()) {
        std::string error;
        if (!write_file_atomically(o.textfile_dir, "kvx9306.prom", text, error)) {
            r.error(std::nullopt, "--textfile: " + error);
            code = EXIT_USAGE;
        }
    }
    const FinalOutput out;
    out.name_signal(r);
    if (o.json) {
        auto doc = json_parse_lossless(json_document(r));
        doc["metrics"] = metrics_json(families);
        stdout_write(json_dump(doc, 2) + "\n");
    } else {
        if (o.textfile_dir.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
        for (const ErrorEntry& e : r.errors)
            std::fprintf(stderr, "kvx9306: %s%s%s\n", e.device ? e.device->c_str() : "", e.device ? ": " : "",
                         e.message.c_str());
    }
    std::fflush(stdout);
    return code;
}

// The hosts the run works on: every supported controller, or the named ones.
// A named device that is not a supported controller ends the run (exit 3).
int select_targets(const Options& o, const std::vector<Address>& named, Report& r, std::vector<Target>& out) {
    if (named.empty()) {
        out = scan_targets();
        if (out.empty() && o.command != "list" && o.command != "metrics") {
            r.error(std::nullopt, "no supported controller found");
            return EXIT_NO_DEVICE;
        }
        // An empty list is an answer, not an error; a person still hears it.
        if (out.empty()) std::fputs("kvx9306: no supported controller found\n", stderr);
        return EXIT_OK;
    }
    std::set<std::string> seen;
    int code = EXIT_OK;
    for (const Address& a : named) {
        char name[20];
        std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
        if (!seen.insert(name).second) continue;
        if (a.domain != 0) {
            r.error(std::string(name), "no such device (only PCI domain 0000 is reachable)");
            code = EXIT_NO_DEVICE;
            continue;
        }
        uint32_t id = 0;
        auto t = probe_target({a.bus, a.device, a.function}, &id);
        if (t) {
            out.push_back(*t);
            continue;
        }
        char why[96];
        if (id == 0xFFFFFFFFu)
            std::snprintf(why, sizeof why, "no such device");
        else
            std::snprintf(why, sizeof why, "not a supported controller (%04x:%04x)", id & 0xFFFF, id >> 16);
        r.error(std::string(name), why);
        code = EXIT_NO_DEVICE;
    }
    if (code != EXIT_OK) out.clear();
    return code;
}

bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// CLI11 reports a mistyped command as a missing one; name it instead.
std::optional<std::string> unknown_command(int argc, char** argv) {
    static const std::set<std::string> commands = {"list",  "backup",  "update", "verify",
                                                   "check", "metrics", "resume", "restore"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-d" || a == "--device" || a == "--log" || a == "--parts" || a == "--state-dir") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        if (commands.count(a)) return std::nullopt;
        return "unknown command '" + a + "' (list, backup, update, verify, check, metrics, resume, restore)";
    }
    return std::nullopt;
}

int usage_error(bool json, const std::string& message) {
    Options o;
    o.json = json;
    Report r;
    r.error(std::nullopt, message);
    if (!json) {
        std::fprintf(stderr, "kvx9306: %s\nTry 'kvx9306 --help' for more information.\n", message.c_str());
        return EXIT_USAGE;
    }
    return finish(o, r, EXIT_USAGE);
}

int last_resort(int argc, char** argv, const char* what) {
    const std::string message = std::string("internal error: ") + what;
    if (wants_json(argc, argv)) {
        Options o;
        o.json = true;
        Report r;
        r.error(std::nullopt, message);
        finish(o, r, EXIT_HOST_FAILED);
    } else {
        std::fprintf(stderr, "kvx9306: %s\n", message.c_str());
    }
    return EXIT_HOST_FAILED;
}

int run(int argc, char** argv) {
    // Caught for the whole run; acted on between mailbox transactions.
    run_signals_install();
    // No temporary file (a backup, a record, 9306fw.new) outlives a signal.
    run_signals_on_end([](int, bool) { temp_files_remove_all(); });
    // A signal that ends the run prints what was done so far (see signal_document.h).
    signal_document_enable(wants_json(argc, argv));
    signal_document_show(Report{});
    Options o;
    CLI::App app{"Maintenance of the 0x1e4c USB 3.1 host controllers' firmware, for scripts and fleets.",
                 "kvx9306"};
    app.set_version_flag("--version", kVersion);
    app.require_subcommand(1, 1);
    app.fallthrough();
    app.add_option("-d,--device", o.devices,
                   "Work on this controller only ([DDDD:]BB:DD.F as lspci writes it); repeatable")
        ->type_name("ADDR")
        ->expected(1)
        ->take_all();
    app.add_flag("--json", o.json, "Print exactly one JSON document on stdout");
    app.add_option("--log", o.log, "Append the full verbose text of the routines to FILE")->type_name("FILE");
    app.add_option("--parts", o.parts_files,
                   "Read further flash part rows from FILE (besides " PARTS_DIR "/*.conf); repeatable")
        ->type_name("FILE")
        ->expected(1)
        ->take_all();
    app.add_option("--state-dir", o.state_dir,
                   "Folder of what kvx9306 keeps between runs (default: $KVX_STATE_DIR or /var/lib/kvx9306)")
        ->type_name("DIR");

    CLI::App* list = app.add_subcommand("list", "Show every controller: IDs, firmware, link, flash part, driver");
    CLI::App* backup = app.add_subcommand("backup", "Save each controller's whole flash part to a file");
    backup->add_option("-o,--output", o.output_dir, "Folder for the backup files (default: the current folder)")
        ->type_name("DIR");
    CLI::App* update = app.add_subcommand("update", "Write a firmware image to every controller of its family");
    update->add_option("image", o.image, "Firmware image file")->required()->type_name("IMAGE");
    update->add_flag("-y,--yes", o.yes, "Do not ask; needed when stdin is not a terminal");
    update->add_flag("-n,--dry-run", o.dry_run, "Read, validate and plan only; write nothing");
    update->add_flag("-f,--force", o.force, "Write also to hosts that already hold the image (in full)");
    update->add_flag("--full", o.full,
                     "Erase and write the whole image and its copy, as KVX9306FWDL /U does, instead of only "
                     "the erase blocks that differ");
    update->add_option("--backup-dir", o.backup_dir, "Folder for the backups taken first (default: current folder)")
        ->type_name("DIR");
    update->add_flag("--no-backup", o.no_backup, "Take no backup first (the old image is kept some other way)")
        ->excludes(update->get_option("--backup-dir"));
    update->add_option("--config", o.config, "Customise a 607-family image from this 9306FW.CFG-format file")
        ->type_name("FILE");
    update->add_option("--trust", o.trust_dir,
                       "A cabinet's JCat must carry a signature by a key or certificate in DIR")
        ->type_name("DIR");
    update->add_flag("--allow-test-image", o.allow_test_image,
                     "Write a test image (made by kvx9306img build) also to a real controller");
    CLI::App* verify = app.add_subcommand("verify", "Compare each ROM with what an update with IMAGE leaves there");
    verify->add_option("image", o.image, "Firmware image file")->required()->type_name("IMAGE");
    verify->add_option("--config", o.config, "Customise a 607-family image from this file first")
        ->type_name("FILE");
    verify->add_option("--trust", o.trust_dir, "A cabinet's JCat must carry a signature by a key in DIR")
        ->type_name("DIR");
    CLI::App* check = app.add_subcommand("check", "Check running version and sub-system IDs against a config file");
    check->add_option("--config", o.config, "Configuration file (9306FW.CFG format)")->required()->type_name("FILE");
    CLI::App* metrics = app.add_subcommand("metrics", "Print the controllers' state for Prometheus; reads only");
    auto* expect_version =
        metrics->add_option("--expect-version", o.expect_version, "Firmware version every controller should run")
            ->type_name("VERSION");
    metrics
        ->add_option("--expect-image", o.expect_images,
                     "The controllers of this image's family should run its version; repeatable")
        ->type_name("IMAGE")
        ->excludes(expect_version);
    metrics->add_option("--textfile", o.textfile_dir, "Write DIR/kvx9306.prom (atomically) instead of stdout")
        ->type_name("DIR");
    CLI::App* resume = app.add_subcommand("resume", "Finish every update that was cut off, from the journal");
    resume->add_flag("-y,--yes", o.yes, "Do not ask; needed when stdin is not a terminal");
    resume->add_flag("--restore", o.restore, "Write the journaled backup back instead of finishing the update");
    CLI::App* restore = app.add_subcommand("restore", "Write a backup back to the controller it was taken of");
    restore->add_option("backup", o.backup_file, "Backup file (with its side file BACKUP.json)")
        ->required()
        ->type_name("BACKUP");
    restore->add_flag("-y,--yes", o.yes, "Do not ask; needed when stdin is not a terminal");
    restore->add_flag("-f,--force", o.force, "Write the backup to a device other than the one it was taken of");
    (void)list;
    // Hosts at once; checked here rather than by CLI11, so that 0, a
    // negative or a non-number get the usage error of every other mistake.
    std::string jobs_text;
    for (CLI::App* sub : {update, verify, backup, resume})
        sub->add_option("-j,--jobs", jobs_text,
                        "Work on N hosts at once (default: all at once; an update does the first host alone "
                        "first; always 1 on intel-conf1)")
            ->type_name("N");

    const bool json = wants_json(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(json, unknown_command(argc, argv).value_or(e.what()));
    }
    o.command = app.get_subcommands().front()->get_name();
    std::optional<unsigned> jobs_asked;
    const CLI::Option* jobs_option = app.get_subcommands().front()->get_option_no_throw("--jobs");
    if (jobs_option != nullptr && jobs_option->count() > 0) {
        unsigned n = 0;
        if (!parse_jobs(jobs_text, &n))
            return usage_error(json, "--jobs " + jobs_text + ": not a number of hosts (a whole number from 1)");
        jobs_asked = n;
    }

    Report r;
    r.command = o.command;
    signal_document_show(r);
    std::vector<Address> named;
    for (const std::string& d : o.devices) {
        Address a{};
        if (!parse_address(d, a)) {
            r.error(std::nullopt, "--device " + d + ": not a PCI address ([DDDD:]BB:DD.F)");
            return finish(o, r, EXIT_USAGE);
        }
        named.push_back(a);
    }

    // Everything that can be refused is refused before any device is touched.
    static ExtraPartTable parts;
    {
        std::string why;
        const char* env = kvx_env(KvxVar::parts_dir);
        const std::string dir = env != nullptr ? env : PARTS_DIR;
        bool ok = spirom_parts_load_dir(dir, parts, why);
        for (size_t i = 0; ok && i < o.parts_files.size(); ++i) ok = spirom_parts_load_file(o.parts_files[i], parts, why);
        if (!ok) {
            r.error(std::nullopt, "parts file " + why);
            return finish(o, r, EXIT_USAGE);
        }
        for (const std::string& note : parts.notes) std::fprintf(stderr, "kvx9306: note: %s\n", note.c_str());
        set_extra_parts(&parts, dir);
    }
    install_routine_sink(-1);
    if (!o.log.empty()) {
        int fd = open_fifo_bounded(o.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0) {
            r.error(std::nullopt, "--log " + o.log + ": " + (errno == ETIMEDOUT ? FIFO_TIMEOUT_TEXT : std::strerror(errno)));
            return finish(o, r, EXIT_USAGE);
        }
        install_routine_sink(fd);
        g_tool_log.log_level = 2;  // everything, as /V /V prints it
    }
    std::string error;
    if (o.command == "backup" && !usable_backup_folder(o.output_dir, error)) {
        r.error(std::nullopt, error);
        return finish(o, r, EXIT_USAGE);
    }
    if (o.command == "update" && !o.dry_run) {
        if (!o.no_backup && !usable_backup_folder(o.backup_dir, error)) {
            r.error(std::nullopt, "--backup-dir: " + error);
            return finish(o, r, EXIT_USAGE);
        }
        if (!o.yes && !::isatty(0)) {
            r.error(std::nullopt, "refusing to write without --yes: standard input is not a terminal");
            return finish(o, r, EXIT_USAGE);
        }
    }
    if ((o.command == "resume" || o.command == "restore") && !o.yes && !::isatty(0)) {
        r.error(std::nullopt, "refusing to write without --yes: standard input is not a terminal");
        return finish(o, r, EXIT_USAGE);
    }
    if (o.command == "restore" && o.devices.size() > 1) {
        r.error(std::nullopt, "restore writes one device: name at most one with -d");
        return finish(o, r, EXIT_USAGE);
    }
    Image image;
    if (o.command == "update" || o.command == "verify") {
        if (!o.trust_dir.empty() && !is_cabinet(o.image)) error = "--trust: " + o.image + " is no cabinet";
        const bool loaded = error.empty() && (is_cabinet(o.image) ? load_cabinet(o.image, o.trust_dir, o.config, image, error)
                                                                  : load_image(o.image, o.config, image, error));
        r.cabinet = image.cabinet;
        if (!loaded) {
            r.error(std::nullopt, error);
            return finish(o, r, EXIT_USAGE);
        }
        if (o.config.empty() && image.family == 0 && ::access(CFG_FILE_NAME, F_OK) == 0)
            std::fprintf(stderr, "kvx9306: note: %s in the current folder is not read; use --config to customise\n",
                         CFG_FILE_NAME);
    }
    MetricsInput metrics_in;
    if (o.command == "metrics") {
        metrics_in.state_dir = state_folder(o.state_dir);
        std::array<uint8_t, 6> v{};
        if (!o.expect_version.empty() && !parse_version(o.expect_version, v))
            error = "--expect-version " + o.expect_version + ": not a firmware version (190218_01_02_03)";
        else if (!o.expect_version.empty())
            metrics_in.expect_version = v;
        for (const std::string& path : o.expect_images) {
            Image expected_image;
            if (!error.empty()) break;
            if (!load_image(path, "", expected_image, error)) error = "--expect-image: " + error;
            else metrics_in.expect_images.push_back(std::move(expected_image));
        }
        if (error.empty() && !o.textfile_dir.empty() && !usable_folder(o.textfile_dir, error))
            error = "--textfile: " + error;
    }
    uint8_t expected[10] = {};
    if (o.command == "check") {
        int loaded = cfg_load_file(o.config.c_str());
        if (loaded == 1) cfg_get_expected_values(expected);
        if (loaded != 1) error = o.config + ": " + cfg_error_text(errno);
        else if (std::all_of(expected, expected + 6, [](uint8_t b) { return b == 0; }))
            error = o.config + ": no expected firmware version (FWVERSION1, FWVERSION2)";
    }
    if (!error.empty()) {
        r.error(std::nullopt, error);
        return finish(o, r, EXIT_USAGE);
    }
    progress_enable(!o.json && ::isatty(2));

    // One run at a time, shared with KVX9306FWDL, before any device access.
    RunLockResult lock = run_lock_take(run_lock_place());
    if (lock.status != RunLockStatus::TAKEN) {
        r.error(std::nullopt, lock.message);
        return finish(o, r, lock.status == RunLockStatus::HELD ? EXIT_LOCKED : EXIT_USAGE);
    }
    if (platform_start("kvx9306") != 0) {
        r.error(std::nullopt, "the machine could not be reached: " + platform_start_reason());
        if (o.command == "metrics") return finish_metrics(o, r, failed_scrape_metrics(), EXIT_USAGE);
        return finish(o, r, EXIT_USAGE);
    }
    if (o.command == "update" && image.test_image &&
        !test_image_writable(platform_current()->simulated,
                             o.allow_test_image || kvx_env_is(KvxVar::allow_test_image, "1"))) {
        r.error(std::nullopt,
                test_image_refusal(o.image, platform_current()->name,
                                   std::string("--allow-test-image or ") + kvx_var_name(KvxVar::allow_test_image) + "=1"));
        platform_finish();
        return finish(o, r, EXIT_USAGE);
    }

    spirom_install_busy_waits();
    std::string jobs_note;
    o.jobs = jobs_for_backend(jobs_asked, &jobs_note);
    if (!jobs_note.empty()) std::fprintf(stderr, "kvx9306: %s\n", jobs_note.c_str());

    if (o.command == "resume" || o.command == "restore") {
        std::vector<std::string> names;
        for (const Address& a : named) {
            char name[20];
            std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", a.domain, a.bus, a.device, a.function);
            names.push_back(name);
        }
        Options ro = o;
        ro.devices = names;
        int rc = o.command == "resume" ? run_resume(ro, names, r) : run_restore(ro, r);
        platform_finish();
        finish(o, r, rc);
        run_signals_end_run();
        return rc;
    }
    std::vector<Target> targets;
    int code = select_targets(o, named, r, targets);
    if (o.command == "metrics") {
        std::vector<MetricFamily> families = failed_scrape_metrics();
        if (code == EXIT_OK) code = run_metrics(metrics_in, targets, r, families);
        platform_finish();
        return finish_metrics(o, r, families, code);
    }
    if (code == EXIT_OK) {
        if (o.command == "list") code = run_list(o, targets, r);
        else if (o.command == "backup") code = run_backup(o, targets, r);
        else if (o.command == "update") code = run_update(o, image, targets, r);
        else if (o.command == "verify") code = run_verify(o, image, targets, r);
        else code = run_check(o, expected, targets, r);
    }
    platform_finish();
    finish(o, r, code);
    // A signal held by a ROM change ends the run by that signal, after the
    // report of what was done.
    run_signals_end_run();
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // The digests (backup SHA-256, fwupd's GUIDs) need nothing from the
    // system's OpenSSL configuration, whose reading took about a millisecond
    // of every run; a configuration named in OPENSSL_CONF is still read.
    if (std::getenv("OPENSSL_CONF") == nullptr) OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    std_streams_guard();
    int code;
    // No exception may end the run without its document: the last resort
    // prints one JSON error document (or one stderr line) and ends with 1.
    try {
        code = run(argc, argv);
    } catch (const std::exception& e) {
        code = last_resort(argc, argv, e.what());
    } catch (...) {
        code = last_resort(argc, argv, "unknown exception");
    }
    return stdout_finish("kvx9306", code);
}
