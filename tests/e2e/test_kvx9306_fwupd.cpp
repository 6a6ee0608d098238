// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 list --json names each controller as fwupd does: instance IDs,
// their GUIDs and the device flags. The GUIDs below were computed apart from
// our code, with Python's uuid.uuid5(uuid.NAMESPACE_DNS, instance_id); the
// first is the one fwupd documents for the 708 family's first device ID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using json = nlohmann::json;
using IdTable = std::vector<std::pair<std::string, std::string>>;

struct Case {
    const char* what;
    uint16_t device;
    std::string extra;  // machine-file lines of the controller
    IdTable ids;
    std::vector<std::string> flags;
};

TEST(Kvx9306Fwupd, InstanceIdsGuidsAndFlags) {
    const std::vector<Case> cases = {
        {"708 with sub-IDs and a revision", 0x7080,
         "revision = 0x01\nsubsystem_vendor = 0x1d6a\nsubsystem = 0x1234\n",
         {{"PCI\\VEN_1E4C&DEV_7080", "644c526d-51c8-5c49-8dc0-cd1402411f18"},
          {"PCI\\VEN_1E4C&DEV_7080&REV_01", "0a9a8d8e-329f-57e8-92f1-ebd166a90751"},
          {"PCI\\VEN_1E4C&DEV_7080&SUBSYS_1D6A1234", "c0ec92ce-81bf-5581-a058-4b986fae42fe"},
          {"PCI\\VEN_1E4C&DEV_7080&SUBSYS_1D6A1234&REV_01", "2188d25c-55c9-582a-92f1-b0be301897e0"}},
         {"updatable", "can-verify", "backup-before-install"}},
        // One sub-ID zero: no SUBSYS IDs, as fwupd leaves them out.
        {"607 without sub-IDs", 0x6070, "subsystem_vendor = 0x1d6a\n",
         {{"PCI\\VEN_1E4C&DEV_6070", "86a9d2b9-b342-5c34-b278-ff7ee4029e96"},
          {"PCI\\VEN_1E4C&DEV_6070&REV_00", "187a89d0-d8cd-53cc-b3e7-8a15d4993eec"}},
         {"updatable", "can-verify", "backup-before-install"}},
        // A flash part nobody knows: fwupd could neither write nor verify it.
        {"unknown flash part", 0x6070, "",
         {{"PCI\\VEN_1E4C&DEV_6070", "86a9d2b9-b342-5c34-b278-ff7ee4029e96"},
          {"PCI\\VEN_1E4C&DEV_6070&REV_00", "187a89d0-d8cd-53cc-b3e7-8a15d4993eec"}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fwmachine::Ctl k;
        k.device = c.device;
        k.flash_size = 0x20000;
        k.flash_id = c.flags.empty() ? "12 34 56" : "c2 20 11";
        k.extra = c.extra;
        fwmachine::Bench bench({k});
        testsupport::RunResult r = testsupport::run("kvx9306", {"--json", "list"}, bench.dir.path(),
                                                    {{"KVX_SIM", bench.dir.file("machine.ini")}});
        json d = json::parse(r.out);
        ASSERT_EQ(d["hosts"].size(), 1u);
        const json& h = d["hosts"][0];
        ASSERT_EQ(h["instance_ids"].size(), c.ids.size()) << r.out;
        ASSERT_EQ(h["guids"].size(), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) {
            EXPECT_EQ(h["instance_ids"][i], c.ids[i].first);
            EXPECT_EQ(h["guids"][i], c.ids[i].second);
        }
        EXPECT_EQ(h["flags"], json(c.flags));
        EXPECT_EQ(r.status, c.flags.empty() ? 1 : 0);
    }
}

}  // namespace
