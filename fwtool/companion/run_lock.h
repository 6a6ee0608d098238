// One run at a time per machine: the lock KVX9306FWDL takes too.
#pragma once
#include <string>

namespace companion {

enum class LockResult { taken, held, failed };
// Takes the exclusive lock for the whole run (kept until the process ends).
LockResult take_run_lock(std::string& error);

}  // namespace companion
