// SPDX-License-Identifier: GPL-2.0-or-later
// pcimatch: the platform and the screen around the program.
#include "programs/pcimatch/pcimatch.h"
#include "base/std_streams.h"
#include "platform/platform.h"
#include "programs/pcimatch/screen.h"

int main(int argc, char** argv) {
    // A closed stdout gets /dev/null, so that no file opened later (the
    // machine file, a sysfs file) takes descriptor 1 and receives the list.
    std_streams_guard();
    if (platform_start("pcimatch") != 0) return PCIMATCH_START_FAILED;
    screen_start();
    const int status = pcimatch_main(argc, argv);
    platform_finish();
    screen_finish();
    return status;
}
