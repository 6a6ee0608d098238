// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306sim: tools of the simulated machine.
//   kvx9306sim mount MACHINE DIR     serve MACHINE as a sysfs PCI folder at DIR
//   kvx9306sim dump MACHINE          MACHINE in the text format of lspci -xxx
//   kvx9306sim import DUMP           a machine file from an lspci -xxx dump
//   kvx9306sim capture DIR           the real machine as a machine file and ROM files
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/std_streams.h"
#include "programs/kvx9306sim/capture.h"
#include "programs/kvx9306sim/dump.h"
#include "programs/kvx9306sim/twin_fs.h"

namespace {

const char* kUsage =
    "usage: kvx9306sim mount [--cpu N] MACHINE DIR\n"
    "       kvx9306sim dump MACHINE\n"
    "       kvx9306sim import DUMP|-\n"
    "       kvx9306sim capture [--device BB:DD.F]... DIR\n"
    "       kvx9306sim --help | --version\n"
    "\n"
    "  mount   serve the simulated machine of the machine file MACHINE as a sysfs PCI\n"
    "          folder at DIR (FUSE), in the foreground, until SIGINT or SIGTERM; --cpu N\n"
    "          runs the server on CPU N only\n"
    "  dump    write every function of MACHINE in the text format of lspci -xxx\n"
    "  import  turn an lspci -xxx dump into a machine file, on standard output\n"
    "  capture read this machine through linux-sysfs (as root) into DIR/machine.ini and a\n"
    "          ROM file per controller, changing nothing on it, for rehearsing updates\n";

int usage_error(const char* what) {
    std::fprintf(stderr, "kvx9306sim: %s\n%s", what, kUsage);
    return 2;
}

}  // namespace

static int run_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::printf("kvx9306sim %s\n", KVX_VERSION);
        return 0;
    }
    if (args.empty()) return usage_error("a command is needed");
    const std::string& cmd = args[0];
    if (cmd == "mount") {
        int cpu = -1;
        std::vector<std::string> rest;
        for (size_t i = 1; i < args.size(); ++i) {
            std::string value;
            if (args[i] == "--cpu" && i + 1 < args.size()) value = args[++i];
            else if (args[i].rfind("--cpu=", 0) == 0) value = args[i].substr(6);
            else {
                rest.push_back(args[i]);
                continue;
            }
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 0 || n >= CPU_SETSIZE)
                return usage_error(("mount: --cpu " + value + ": not a CPU number").c_str());
            cpu = static_cast<int>(n);
        }
        if (rest.size() != 2) return usage_error("mount takes MACHINE and DIR");
        return twin::mount_main(rest[0], rest[1], cpu);
    }
    if (cmd == "dump") {
        if (args.size() != 2) return usage_error("dump takes MACHINE");
        return twin::dump_main(args[1]);
    }
    if (cmd == "import") {
        if (args.size() != 2) return usage_error("import takes DUMP (or - for standard input)");
        return twin::import_main(args[1]);
    }
    if (cmd == "capture") {
        std::vector<std::string> devices;
        std::string dir;
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--device" && i + 1 < args.size()) devices.push_back(args[++i]);
            else if (args[i].rfind("--device=", 0) == 0) devices.push_back(args[i].substr(9));
            else if (dir.empty() && !args[i].empty() && args[i][0] != '-') dir = args[i];
            else return usage_error(("capture: unexpected argument '" + args[i] + "'").c_str());
        }
        if (dir.empty()) return usage_error("capture takes DIR");
        return twin::capture_main(dir, devices);
    }
    return usage_error(("unknown command '" + cmd + "'").c_str());
}

int main(int argc, char** argv) {
    // Output that cannot be written fails the run, as in coreutils.
    std_streams_guard();
    return stdout_finish("kvx9306sim", run_main(argc, argv));
}
