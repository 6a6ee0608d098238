// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306: the companion for scripts and fleets. Host selection, options,
// the JSON document and the exit codes; the work is the tool's own routines.
#include <fcntl.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "programs/kvx9306/document/json_text.h"
#include "programs/kvx9306/state/backup_file.h"
#include "base/environment.h"
#include "programs/kvx9306/image/cab_image.h"
#include "programs/kvx9306/commands.h"
#include "programs/kvx9306/cmd_metrics.h"
#include "programs/kvx9306/state/state_dir.h"
#include "lib/spirom/pacing.h"
#include "programs/kvx9306/hosts/parallel.h"
#include "programs/kvx9306/document/events.h"
#include "programs/kvx9306/document/progress.h"
#include "programs/kvx9306/document/signal_document.h"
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
    // So do events that could not be written.
    if (const std::string lost = events_error(); !lost.empty()) {
        r.error(std::nullopt, lost);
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

bool wants_json(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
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

// What the option parsing fills: the options, and --jobs as typed.
struct Parsed {
    Options o;
    std::string jobs_text;
};

// Hosts at once; checked after parsing rather than by CLI11, so that 0, a
// negative or a non-number get the usage error of every other mistake.
void add_jobs(CLI::App* sub, Parsed& p) {
    sub->add_option("-j,--jobs", p.jobs_text,
                    "Work on N hosts at once (default: all at once; an update does the first host alone "
                    "first; always 1 on intel-conf1)")
        ->type_name("N");
}

// Progress as JSON lines (events.h), on the commands that read or write ROMs.
void add_events(CLI::App* sub, Parsed& p) {
    sub->add_option("--events", p.o.events,
                    "Write each device's progress as JSON lines to FILE, or to descriptor N with fd:N")
        ->type_name("FILE|fd:N");
}

// A remote's metadata instead of IMAGE, and what it is checked against.
void metadata_option(CLI::App* sub, Parsed& p) {
    sub->add_option("--metadata", p.o.metadata,
                    "A remote's metadata (a file with its .jcat beside it, or a folder holding firmware.xml.gz): "
                    "per host the newest release that fits it")
        ->type_name("PATH");
}

void approval_options(CLI::App* sub, Parsed& p) {
    sub->add_option("--approved", p.o.approved_files,
                    "Only images or cabinets whose SHA-256 is listed in FILE (or in approved.d/*.conf of "
                    "$KVX_CONF_DIR, default /etc/kvx9306); repeatable")
        ->type_name("FILE")
        ->expected(1)
        ->take_all();
    sub->add_option("--blocked", p.o.blocked_files,
                    "Never images or cabinets whose SHA-256 is listed in FILE (or in blocked.d/*.conf); repeatable")
        ->type_name("FILE")
        ->expected(1)
        ->take_all();
}

void list_options(CLI::App* list, Parsed& p) {
    list->add_option("--format", p.o.format, "With --json: fwupd's device document ({\"Devices\": [...]})")
        ->type_name("fwupd");
    metadata_option(list, p);
    list->add_option("--trust", p.o.trust_dir, "The metadata's JCat must carry a signature by a key in DIR")
        ->type_name("DIR");
    approval_options(list, p);
}

void history_options(CLI::App*, Parsed&) {}

void report_options(CLI::App* report, Parsed& p) {
    report->add_option("-o,--output", p.o.report_output, "Write the report to FILE (default: stdout)")
        ->type_name("FILE");
    auto* cert = report->add_option("--sign-cert", p.o.sign_cert, "Sign the report (PKCS#7, FILE.p7b) with this certificate")
                     ->type_name("PEM");
    auto* key = report->add_option("--sign-key", p.o.sign_key, "and this private key")->type_name("PEM");
    cert->needs(key);
    key->needs(cert);
}

void backup_options(CLI::App* backup, Parsed& p) {
    backup->add_option("-o,--output", p.o.output_dir, "Folder for the backup files (default: the current folder)")
        ->type_name("DIR");
    add_jobs(backup, p);
    add_events(backup, p);
}

void update_options(CLI::App* update, Parsed& p) {
    Options& o = p.o;
    update->add_flag("-n,--dry-run", o.dry_run, "Read, validate and plan only; write nothing");
    update->add_flag("-f,--force", o.force, "Write also to hosts that already hold the image (in full)");
    update->add_flag("--full", o.full,
                     "Erase and write the whole image and its copy, as KVX9306FWDL /U does, instead of only "
                     "the erase blocks that differ");
    update->add_option("--backup-dir", o.backup_dir, "Folder for the backups taken first (default: current folder)")
        ->type_name("DIR");
    update->add_flag("--no-backup", o.no_backup, "Take no backup first (the old image is kept some other way)")
        ->excludes(update->get_option("--backup-dir"));
    update->add_flag("--rollback-on-failure", o.rollback,
                     "Write the backup taken first back to a host whose write or check after it fails");
    update->add_option("--config", o.config, "Customise a 607-family image from this 9306FW.CFG-format file")
        ->type_name("FILE");
    update->add_option("--trust", o.trust_dir,
                       "A cabinet's JCat must carry a signature by a key or certificate in DIR")
        ->type_name("DIR");
    metadata_option(update, p);
    update->add_flag("--allow-reinstall", o.allow_reinstall, "--metadata: take also the release the host runs");
    update->add_flag("--allow-older", o.allow_older, "--metadata: take also a release older than the one the host runs");
    approval_options(update, p);
    update->add_flag("--allow-test-image", o.allow_test_image,
                     "Write a test image (made by kvx9306img build) also to a real controller");
    add_jobs(update, p);
    add_events(update, p);
}

void verify_options(CLI::App* verify, Parsed& p) {
    verify->add_option("--config", p.o.config, "Customise a 607-family image from this file first")
        ->type_name("FILE");
    verify->add_option("--trust", p.o.trust_dir, "A cabinet's JCat must carry a signature by a key in DIR")
        ->type_name("DIR");
    metadata_option(verify, p);
    add_jobs(verify, p);
    add_events(verify, p);
}

void check_options(CLI::App* check, Parsed& p) {
    check->add_option("--config", p.o.config, "Configuration file (9306FW.CFG format)")->required()->type_name("FILE");
}

void metrics_options(CLI::App* metrics, Parsed& p) {
    Options& o = p.o;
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
    approval_options(metrics, p);
}

void resume_options(CLI::App* resume, Parsed& p) {
    CLI::Option* restore =
        resume->add_flag("--restore", p.o.restore, "Write the journaled backup back instead of finishing the update");
    resume->add_flag("--rollback-on-failure", p.o.rollback,
                     "Write the journaled backup back to a host whose finished update or its check fails")
        ->excludes(restore);
    add_jobs(resume, p);
    add_events(resume, p);
}

void restore_options(CLI::App* restore, Parsed& p) {
    restore->add_option("backup", p.o.backup_file, "Backup file (with its side file BACKUP.json)")
        ->required()
        ->type_name("BACKUP");
    restore->add_flag("-f,--force", p.o.force, "Write the backup to a device other than the one it was taken of");
    add_events(restore, p);
}

void station_options(CLI::App* station, Parsed& p) {
    StationOptions& so = p.o.station;
    add_events(station, p);
    station->add_option("--config", p.o.config, "Customise a 607-family image from this 9306FW.CFG-format file")
        ->type_name("FILE");
    station->add_option("--slots", so.slots_text, "The jig holds N cards: a missing one fails, more are refused")
        ->type_name("N");
    station->add_option("--expect-subsys", so.expect_subsys, "Sub-system IDs every unit must carry after its update")
        ->type_name("SVID:SSID");
    station->add_option("--station-id", so.station_id, "This station's name in the records (default: the host name)")
        ->type_name("ID");
    station->add_option("--operator", so.operator_name, "Who runs the station, for the records")->type_name("NAME");
    station->add_option("--records", so.records_dir, "Folder of the units' records (default: /var/lib/kvx9306/station)")
        ->type_name("DIR");
    station->add_option("--junit", so.junit_file, "Write the run as JUnit XML to FILE")->type_name("FILE");
    station->add_option("--ocp", so.ocp_dir, "Write one OCP Test and Validation Output file per unit into DIR")
        ->type_name("DIR");
    station->add_option("--retries", so.retries_text, "Try a unit that failed for a passing cause N more times (default: 1)")
        ->type_name("N");
    station->add_option("--serial", so.serial_args, "The serial number of the unit at ADDR; repeatable")
        ->type_name("ADDR=SN")
        ->expected(1)
        ->take_all();
    station->add_option("--serials", so.serials_file, "Serial numbers from FILE, one 'ADDR SN' a line")->type_name("FILE");
    station->add_flag("--screen", so.screen, "Show the operator's screen even when stdout is not a terminal");
    station->add_flag("--no-screen", so.no_screen, "Print plain lines even on a terminal");
    station->add_flag("--allow-test-image", p.o.allow_test_image,
                      "Write a test image (made by kvx9306img build) also to a real controller");
    add_jobs(station, p);
}

// One row per command, in the order --help lists them.
struct Command {
    const char* name;
    const char* help;   // the line --help shows
    bool needs_image;   // takes IMAGE, loaded and validated before any device is touched
    bool writes;        // changes ROMs (with an image: the approved and blocked lists decide it)
    bool asks;          // asks first, or needs --yes
    int (*runs)(CommandRun&);
    void (*options)(CLI::App*, Parsed&);             // the command's own options
    std::string (*refusal)(const Options&);          // before the question of --yes (may be null)
    std::string (*inputs)(CommandRun&);              // after it and the image (may be null)
};

constexpr Command kCommands[] = {
    {"list", "Show every controller: IDs, firmware, link, flash part, driver", false, false, false, cmd_list, list_options,
     cmd_list_refusal, nullptr},
    {"backup", "Save each controller's whole flash part to a file", false, false, false, cmd_backup, backup_options,
     cmd_backup_refusal, nullptr},
    {"update", "Write a firmware image to every controller of its family", true, true, true, cmd_update, update_options,
     cmd_update_refusal, nullptr},
    {"verify", "Compare each ROM with what an update with IMAGE leaves there", true, false, false, cmd_verify,
     verify_options, nullptr, nullptr},
    {"check", "Check running version and sub-system IDs against a config file", false, false, false, cmd_check,
     check_options, nullptr, cmd_check_inputs},
    {"metrics", "Print the controllers' state for Prometheus; reads only", false, false, false, cmd_metrics,
     metrics_options, nullptr, cmd_metrics_inputs},
    {"resume", "Finish every update that was cut off, from the journal", false, true, true, cmd_resume, resume_options,
     nullptr, nullptr},
    {"restore", "Write a backup back to the controller it was taken of", false, true, true, cmd_restore, restore_options,
     nullptr, cmd_restore_inputs},
    {"history", "Show the writes kept in the state folder, with fwupd's history columns", false, false, false, cmd_history,
     history_options, nullptr, nullptr},
    {"report", "Write an LVFS history report of the updates from cabinets", false, false, false, cmd_report, report_options,
     cmd_report_refusal, nullptr},
    // Writes, yet asks nothing: a line's run is the answer.
    {"station", "Update, verify and check every card of a jig, with a record per unit", true, true, false, cmd_station,
     station_options, nullptr, cmd_station_inputs},
};

const Command* find_command(const std::string& name) {
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// CLI11 reports a mistyped command as a missing one; name it instead.
std::optional<std::string> unknown_command(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-d" || a == "--device" || a == "--log" || a == "--parts" || a == "--state-dir") {
            ++i;
            continue;
        }
        if (a.empty() || a[0] == '-') continue;
        if (find_command(a) != nullptr) return std::nullopt;
        std::string names;
        for (const Command& c : kCommands) names += std::string(names.empty() ? "" : ", ") + c.name;
        return "unknown command '" + a + "' (" + names + ")";
    }
    return std::nullopt;
}

// A command's own output (see CommandRun): on stdout, the errors on stderr;
// or its members in the JSON document.
int finish_own(CommandRun& run, int code) {
    const FinalOutput out;
    out.name_signal(run.r);
    if (run.o.json && !run.own_output) {
        auto doc = json_parse_lossless(json_document(run.r));
        for (const auto& [key, value] : run.document_members.items()) doc[key] = value;
        stdout_write(json_dump(doc, 2) + "\n");
    } else {
        if (run.own_output) stdout_write(*run.own_output);
        for (const ErrorEntry& e : run.r.errors)
            std::fprintf(stderr, "kvx9306: %s%s%s\n", e.device ? e.device->c_str() : "", e.device ? ": " : "",
                         e.message.c_str());
    }
    stdout_flush();
    std::fflush(stderr);
    return code;
}

// How a run that reached the machine ends: its document (metrics: its
// figures), then a signal held by a ROM change ends it by that signal.
int end_run(CommandRun& run, int code) {
    // A change the back end did not keep ends the run with its status, after
    // the document that says so (platform_finish ends the process for it).
    if (std::string lost = platform_change_not_kept(nullptr); !lost.empty()) {
        if (run.o.json) run.r.error(std::nullopt, "simulated machine: " + lost);
        code = PLATFORM_CHANGE_NOT_KEPT;
        if (run.metrics) finish_metrics(run.o, run.r, run.metrics->families, code);
        else finish(run.o, run.r, code);
        platform_finish();
        return code;
    }
    platform_finish();
    events_results(run.r);
    if (run.metrics) return finish_metrics(run.o, run.r, run.metrics->families, code);
    if (run.own_output || !run.document_members.empty()) return finish_own(run, code);
    finish(run.o, run.r, code);
    run_signals_end_run();
    return code;
}

int run(int argc, char** argv) {
    // Caught for the whole run; acted on between mailbox transactions.
    run_signals_install();
    // No temporary file (a backup, a record, 9306fw.new) outlives a signal.
    run_signals_on_end([](int, bool) { temp_files_remove_all(); });
    // A signal that ends the run prints what was done so far (see signal_document.h).
    signal_document_enable(wants_json(argc, argv));
    signal_document_show(Report{});
    Parsed parsed;
    Options& o = parsed.o;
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
    for (const Command& c : kCommands) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        if (c.needs_image) sub->add_option("image", o.image, "Firmware image file or cabinet")->type_name("IMAGE");
        if (c.asks) sub->add_flag("-y,--yes", o.yes, "Do not ask; needed when stdin is not a terminal");
        c.options(sub, parsed);
    }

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
    for (int i = 0; i < argc; ++i) o.station.command_line += std::string(i ? " " : "") + argv[i];
    const Command& command = *find_command(o.command);
    std::optional<unsigned> jobs_asked;
    const CLI::Option* jobs_option = app.get_subcommands().front()->get_option_no_throw("--jobs");
    if (jobs_option != nullptr && jobs_option->count() > 0) {
        unsigned n = 0;
        if (!parse_jobs(parsed.jobs_text, &n))
            return usage_error(json, "--jobs " + parsed.jobs_text + ": not a number of hosts (a whole number from 1)");
        jobs_asked = n;
    }

    Report r;
    r.command = o.command;
    signal_document_show(r);
    CommandRun run{o, r, {}, {}, {}, {}, {}, {}, {}, {}};
    if (o.command == "list" && !o.trust_dir.empty() && o.metadata.empty())
        return usage_error(json, "list --trust needs --metadata PATH");
    if (command.needs_image && o.image.empty() == o.metadata.empty())
        return usage_error(json, o.image.empty() ? o.command + " needs an image (IMAGE) or --metadata PATH"
                                                 : "IMAGE and --metadata exclude each other");
    for (const std::string& d : o.devices) {
        Address a{};
        if (!parse_address(d, a)) {
            r.error(std::nullopt, "--device " + d + ": not a PCI address ([DDDD:]BB:DD.F)");
            return finish(o, r, EXIT_USAGE);
        }
        run.named.push_back(a);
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
    if (command.refusal != nullptr) error = command.refusal(o);
    if (!error.empty()) {
        r.error(std::nullopt, error);
        return finish(o, r, EXIT_USAGE);
    }
    if (command.asks && !o.dry_run && !o.yes && !::isatty(0)) {
        r.error(std::nullopt, "refusing to write without --yes: standard input is not a terminal");
        return finish(o, r, EXIT_USAGE);
    }
    // The lists are read whole (a list that does not parse refuses the run)
    // before any image or device; they decide only what update writes.
    if ((command.needs_image && command.writes) || o.command == "list" || o.command == "metrics") {
        if (!approval_lists_load(o.approved_files, o.blocked_files, run.approvals, error)) {
            r.error(std::nullopt, error);
            return finish(o, r, EXIT_USAGE);
        }
    }
    if (!o.metadata.empty()) {
        RemoteMetadata m;
        m.path = o.metadata;
        if (!load_metadata(o.metadata, o.trust_dir, m.md, m.folder, error)) {
            r.error(std::nullopt, "--metadata: " + error);
            return finish(o, r, EXIT_USAGE);
        }
        r.metadata = o.metadata;
        run.remote = std::move(m);
    } else if (command.needs_image) {
        Image& image = run.image;
        if (!o.trust_dir.empty() && !is_cabinet(o.image)) error = "--trust: " + o.image + " is no cabinet";
        const bool loaded = error.empty() && (is_cabinet(o.image) ? load_cabinet(o.image, o.trust_dir, o.config, image, error)
                                                                  : load_image(o.image, o.config, image, error));
        r.cabinet = image.cabinet;
        if (!loaded) {
            r.error(std::nullopt, error);
            return finish(o, r, EXIT_USAGE);
        }
        if (command.writes) error = approval_refusal(run.approvals, image, o.image);
        if (!error.empty()) {
            r.error(std::nullopt, error);
            return finish(o, r, EXIT_USAGE);
        }
        if (o.config.empty() && image.family == 0 && ::access(CFG_FILE_NAME, F_OK) == 0)
            std::fprintf(stderr, "kvx9306: note: %s in the current folder is not read; use --config to customise\n",
                         CFG_FILE_NAME);
    }
    if (command.inputs != nullptr) error = command.inputs(run);
    if (!error.empty()) {
        r.error(std::nullopt, error);
        return finish(o, r, EXIT_USAGE);
    }
    progress_enable(!o.json && ::isatty(2));
    const CLI::Option* events_option = app.get_subcommands().front()->get_option_no_throw("--events");
    if (events_option != nullptr && events_option->count() > 0) {
        // The one document of --json keeps standard output to itself.
        error = o.json && o.events == "fd:1" ? "--events fd:1: standard output carries the JSON document"
                                             : events_open(o.events);
        if (!error.empty()) {
            r.error(std::nullopt, error);
            return finish(o, r, EXIT_USAGE);
        }
    }

    // One run at a time, shared with KVX9306FWDL, before any device access.
    RunLockResult lock = run_lock_take(run_lock_place());
    if (lock.status != RunLockStatus::TAKEN) {
        r.error(std::nullopt, lock.message);
        return finish(o, r, lock.status == RunLockStatus::HELD ? EXIT_LOCKED : EXIT_USAGE);
    }
    if (platform_start("kvx9306") != 0) {
        // The platform has said why on stderr; the document carries it too.
        r.error_said("the machine could not be reached: " + platform_start_reason());
        if (run.metrics) return finish_metrics(o, r, run.metrics->families, EXIT_USAGE);
        return finish(o, r, EXIT_USAGE);
    }
    // The station fails each unit for it instead, in the unit's record.
    if (command.needs_image && command.asks && run.image.test_image &&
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
    return end_run(run, command.runs(run));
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
