// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim: tools of the simulated machine.
//   kvx9306sim mount MACHINE DIR     serve MACHINE as a sysfs PCI folder at DIR
//   kvx9306sim dump MACHINE          MACHINE in the text format of lspci -xxx
//   kvx9306sim import DUMP           a machine file from an lspci -xxx dump
//   kvx9306sim capture DIR           the real machine as a machine file and ROM files
//   kvx9306sim replay RECORD         a recorded run served back (in-process, or --mount DIR)
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/std_streams.h"
#include "programs/kvx9306sim/capture.h"
#include "programs/kvx9306sim/dump.h"
#include "programs/kvx9306sim/replay.h"
#include "programs/kvx9306sim/twin_fs.h"

namespace {

constexpr const char* kProgram = "kvx9306sim";

// The same shape as kvx9306's and kvx9306img's usage errors; status 2.
int usage_error(const std::string& what) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram, what.c_str(), kProgram);
    return 2;
}

}  // namespace

static int run_main(int argc, char** argv) {
    CLI::App app{"Tools of the simulated machine: its sysfs twin, dumps, imports and captures.", kProgram};
    app.set_version_flag("--version", std::string(kProgram) + " " + KVX_VERSION);
    app.require_subcommand(1, 1);

    std::string cpu_text, machine, dir, dump_file;
    std::vector<std::string> devices;
    CLI::App* mount = app.add_subcommand(
        "mount", "Serve the simulated machine of MACHINE as a sysfs PCI folder at DIR (FUSE), in the foreground, "
                 "until SIGINT or SIGTERM");
    mount->add_option("--cpu", cpu_text, "Run the server on CPU N only")->type_name("N");
    mount->add_option("MACHINE", machine, "Machine file")->required();
    mount->add_option("DIR", dir, "Folder to serve it at")->required();
    CLI::App* dump = app.add_subcommand("dump", "Write every function of MACHINE in the text format of lspci -xxx");
    dump->add_option("MACHINE", machine, "Machine file")->required();
    CLI::App* import = app.add_subcommand("import", "Turn an lspci -xxx dump into a machine file, on standard output");
    import->add_option("DUMP", dump_file, "The dump, or - for standard input")->required();
    CLI::App* capture = app.add_subcommand(
        "capture", "Read this machine through linux-sysfs (as root) into DIR/machine.ini and a ROM file per "
                   "controller, changing nothing on it, for rehearsing updates");
    capture->add_option("--device", devices, "Capture only this controller (BB:DD.F); repeatable")
        ->type_name("BB:DD.F")
        ->expected(1)
        ->take_all();
    capture->add_option("DIR", dir, "Folder for the machine file and the ROM files")->required();

    std::string record, mount_dir;
    std::vector<std::string> command;
    bool cut = false;
    CLI::App* replay = app.add_subcommand(
        "replay", "Serve RECORD (KVX_RECORD of a run on a real machine) back as recorded: run COMMAND (by default "
                  "the recorded program and arguments) on it in-process, or serve it at DIR as a sysfs PCI folder");
    replay->add_option("--mount", mount_dir, "Serve the record as a sysfs PCI folder at DIR (FUSE)")->type_name("DIR");
    replay->add_flag("--cut", cut, "Serve a record cut short (no end) up to its last whole frame");
    replay->add_option("RECORD", record, "The record")->required();
    replay->add_option("COMMAND", command, "The program and arguments to run on it (after --)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports a mistyped command as a missing one; name it instead.
        const std::string first = argc > 1 ? argv[1] : "";
        if (!first.empty() && first[0] != '-' && first != "mount" && first != "dump" && first != "import" &&
            first != "capture" && first != "replay")
            return usage_error(std::string("unknown command '") + first + "' (mount, dump, import, capture, replay)");
        return usage_error(e.what());
    }
    if (mount->parsed()) {
        int cpu = -1;
        if (mount->count("--cpu") != 0) {
            char* end = nullptr;
            const long n = std::strtol(cpu_text.c_str(), &end, 10);
            if (cpu_text.empty() || *end != '\0' || n < 0 || n >= CPU_SETSIZE)
                return usage_error("mount: --cpu " + cpu_text + ": not a CPU number");
            cpu = static_cast<int>(n);
        }
        return twin::mount_main(machine, dir, cpu);
    }
    if (dump->parsed()) return twin::dump_main(machine);
    if (import->parsed()) return twin::import_main(dump_file);
    if (replay->parsed()) {
        if (!mount_dir.empty() && !command.empty()) return usage_error("replay: --mount serves the record; it runs no COMMAND");
        return twin::replay_main(record, mount_dir, cut, command);
    }
    return twin::capture_main(dir, devices);
}

int main(int argc, char** argv) {
    // Output that cannot be written fails the run, as in coreutils.
    std_streams_guard();
    return stdout_finish("kvx9306sim", run_main(argc, argv));
}
