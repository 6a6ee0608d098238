// SPDX-License-Identifier: GPL-2.0-or-later
// Built into every test program: what the caller exported for the programs
// (a fleet admin's KVX_RUN_DIR, KVX_STATE_DIR, KVX_SIM ...) never reaches the
// test's own in-process runs; they keep their records in the test program's
// own folder of records, as the runs of testsupport::run() do.
#include <cstdlib>

#include "base/environment.h"
#include "tests/support/run.h"

namespace {

const bool g_own_environment = [] {
    for (unsigned i = 0; i <= static_cast<unsigned>(KvxVar::sim_bus); ++i)
        ::unsetenv(kvx_var_name(static_cast<KvxVar>(i)));
    ::setenv("KVX_RUN_DIR", testsupport::own_run_dir().c_str(), 1);
    return true;
}();

}  // namespace
