// SPDX-License-Identifier: GPL-2.0-or-later
// --jobs against the back end: one with a single address port for the
// whole machine (intel-conf1's 0xCF8, which cannot run here) works on one
// host at a time and says so when more were asked; others take what was
// asked, or all hosts at once by default.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/platform.h"
#include "programs/kvx9306/hosts/jobs.h"

namespace {

PlatformOps ops_named(const char* name, bool single_address_port) {
    PlatformOps ops{};
    ops.name = name;
    ops.single_address_port = single_address_port;
    return ops;
}
const PlatformOps kOnePort = ops_named("one-port", true);
const PlatformOps kPerFunction = ops_named("per-function", false);

struct Installed {
    explicit Installed(const PlatformOps* ops) { platform_install(ops); }
    ~Installed() { platform_install(nullptr); }
};

struct Case {
    const PlatformOps* ops;
    std::optional<unsigned> asked;
    unsigned jobs;       // 0: all hosts at once
    bool says_so;
};

TEST(Kvx9306JobsBound, TheBackEndBoundsWhatIsAsked) {
    const Case cases[] = {
        {&kOnePort, 4u, 1, true},
        {&kOnePort, 2u, 1, true},
        {&kOnePort, 1u, 1, false},
        {&kOnePort, std::nullopt, 1, false},
        {&kPerFunction, 4u, 4, false},
        {&kPerFunction, 1u, 1, false},
        {&kPerFunction, std::nullopt, 0, false},
    };
    for (const Case& c : cases) {
        const Installed on(c.ops);
        std::string note = "left from before";
        const std::string what = std::string(c.ops->name) + " --jobs " + (c.asked ? std::to_string(*c.asked) : "unset");
        EXPECT_EQ(companion::jobs_for_backend(c.asked, &note), c.jobs) << what;
        const std::string said = c.says_so ? "--jobs " + std::to_string(*c.asked) +
                                                 ": the one-port back end has one address port for the whole "
                                                 "machine, so the hosts are worked on one after the other"
                                           : "";
        EXPECT_EQ(note, said) << what;
    }
}

TEST(Kvx9306JobsBound, ValuesOfJobs) {
    struct Text {
        const char* text;
        bool ok;
        unsigned jobs;
    };
    for (const Text& t : {Text{"1", true, 1}, Text{"16", true, 16}, Text{"007", true, 7}, Text{"0", false, 0},
                          Text{"-2", false, 0}, Text{"", false, 0}, Text{"2x", false, 0}, Text{" 2", false, 0},
                          Text{"1234567", false, 0}}) {
        unsigned jobs = 0;
        EXPECT_EQ(companion::parse_jobs(t.text, &jobs), t.ok) << t.text;
        if (t.ok) {
            EXPECT_EQ(jobs, t.jobs) << t.text;
        }
    }
}

}  // namespace
