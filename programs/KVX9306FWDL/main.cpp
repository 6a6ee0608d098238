// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdio>

#include "programs/KVX9306FWDL/commands.h"
#include "base/temp_files.h"
#include "base/std_streams.h"
#include "platform/drivers.h"
#include "platform/platform.h"
#include "base/run_lock.h"
#include "base/run_signals.h"

int main(int argc, char** argv) {
    // A closed stdout gets /dev/null, so that no file opened later (a lock,
    // a ROM file) takes descriptor 1 and receives the console text.
    std_streams_guard();
    // One run at a time: a second one ends before it prints or touches anything.
    if (run_lock_take_for("KVX9306FWDL").status != RunLockStatus::TAKEN) return PLATFORM_START_FAILED;
    run_signals_install();
    // No temporary file (a backup, a record, 9306fw.new) outlives a signal.
    run_signals_on_end([](int, bool) { temp_files_remove_all(); });
    int started = platform_start("KVX9306FWDL");
    if (started != 0) return started;
    int status = kvx_main(argc, argv);
    std::fflush(stdout);
    platform_finish();
    drivers_release_all();
    // A signal held while a ROM was being changed ends the run now, by
    // that signal, so that a calling shell or loop sees it.
    if (int signo = run_signals_pending()) {
        std::fprintf(stderr,
                     "KVX9306FWDL: interrupted by %s: the ROM change under way was finished and no further host "
                     "was started\n",
                     run_signal_name(signo));
        run_signals_end_run();
    }
    return status & 0xFF;
}
