#include <cstdio>

#include "fwtool/commands.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    int started = platform_start("KVX9306FWDL");
    if (started != 0) return started;
    int status = kvx_main(argc, argv);
    std::fflush(stdout);
    platform_finish();
    return status & 0xFF;
}
