// kvx9306sim: tools of the simulated machine.
//   kvx9306sim mount MACHINE DIR     serve MACHINE as a sysfs PCI folder at DIR
//   kvx9306sim dump MACHINE          MACHINE in the text format of lspci -xxx
//   kvx9306sim import DUMP           a machine file from an lspci -xxx dump
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/kvx9306sim/dump.h"
#include "tools/kvx9306sim/twin_fs.h"

namespace {

const char* kUsage =
    "usage: kvx9306sim mount MACHINE DIR\n"
    "       kvx9306sim dump MACHINE\n"
    "       kvx9306sim import DUMP|-\n"
    "\n"
    "  mount   serve the simulated machine of the machine file MACHINE as a sysfs PCI\n"
    "          folder at DIR (FUSE), in the foreground, until SIGINT or SIGTERM\n"
    "  dump    write every function of MACHINE in the text format of lspci -xxx\n"
    "  import  turn an lspci -xxx dump into a machine file, on standard output\n";

int usage_error(const char* what) {
    std::fprintf(stderr, "kvx9306sim: %s\n%s", what, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.empty()) return usage_error("a command is needed");
    const std::string& cmd = args[0];
    if (cmd == "mount") {
        if (args.size() != 3) return usage_error("mount takes MACHINE and DIR");
        return twin::mount_main(args[1], args[2]);
    }
    if (cmd == "dump") {
        if (args.size() != 2) return usage_error("dump takes MACHINE");
        return twin::dump_main(args[1]);
    }
    if (cmd == "import") {
        if (args.size() != 2) return usage_error("import takes DUMP (or - for standard input)");
        return twin::import_main(args[1]);
    }
    return usage_error(("unknown command '" + cmd + "'").c_str());
}
