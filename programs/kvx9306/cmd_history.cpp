// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 history: the writes kept in the state folder, oldest first.
#include "programs/kvx9306/commands.h"

#include <ctime>

#include "programs/kvx9306/document/fwupd_json.h"
#include "programs/kvx9306/state/history.h"
#include "programs/kvx9306/state/state_dir.h"

namespace companion {

namespace {

const char* state_word(int update_state) {
    switch (update_state) {
        case kUpdateStateSuccess: return "success";
        case kUpdateStateFailed: return "failed";
    }
    return "unknown";
}

}  // namespace

int cmd_history(CommandRun& run) {
    std::vector<HistoryEntry> history;
    std::string why;
    if (!history_read(state_folder(run.o.state_dir), history, why)) {
        run.r.error(std::nullopt, why);
        return EXIT_USAGE;
    }
    run.document_members["history"] = history_json(history);
    if (run.o.json) return EXIT_OK;
    std::string text;
    for (const HistoryEntry& e : history) {
        char when[32] = "";
        const time_t t = static_cast<time_t>(e.device_modified);
        struct tm tm {};
        if (gmtime_r(&t, &tm) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        text += std::string(when) + "  " + e.device + "  " + e.kind + "  " + state_word(e.update_state) + "  " +
                (e.version_old.empty() ? "unknown" : e.version_old) + " -> " +
                (e.version_new.empty() ? "unknown" : e.version_new) + "  " + e.filename;
        if (!e.update_error.empty()) text += "  (" + e.update_error + ")";
        text += "\n";
    }
    if (history.empty()) text = "no write kept in the history\n";
    run.own_output = text;
    return EXIT_OK;
}

}  // namespace companion
