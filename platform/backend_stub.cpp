// Temporary: the hardware back ends arrive with their own files.
#include <cstdio>

#include "platform/backends.h"

const PlatformOps* backend_sysfs_start(const char* program) {
    std::fprintf(stderr, "%s: linux-sysfs: not built yet\n", program);
    return nullptr;
}
const PlatformOps* backend_conf1_start(const char* program) {
    std::fprintf(stderr, "%s: intel-conf1: not built yet\n", program);
    return nullptr;
}
