// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/kvx9306/commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fifo_open.h"
#include "lib/image/config_file.h"
#include "programs/kvx9306/document/signal_document.h"
#include "programs/kvx9306/hosts/host_steps.h"

namespace companion {

int run_check(const Options&, const uint8_t* expected, const std::vector<Target>& targets, Report& r) {
    int code = EXIT_OK;
    std::array<uint8_t, 6> want{};
    std::memcpy(want.data(), expected, 6);
    const uint16_t want_svid = static_cast<uint16_t>(expected[6] << 8 | expected[7]);
    const uint16_t want_ssid = static_cast<uint16_t>(expected[8] << 8 | expected[9]);
    for (const Target& t : targets) {
        HostResult h;
        h.target = t;
        h.link = read_link_byte(t);
        h.driver = bound_driver(t);
        h.has_checks = true;
        std::array<uint8_t, 6> v{};
        if (read_fw_version(t, v) == KVXT_SUCCESS) {
            h.version = v;
            h.check_version.current = version_text(v);
        }
        h.check_version.expected = version_text(want);
        h.check_version.pass = h.version && *h.version == want;
        uint16_t svid = 0, ssid = 0;
        kvx_status st = read_subsystem_ids(t, &svid, &ssid);
        h.check_ssid.expected = hex4(want_ssid);
        h.check_svid.expected = hex4(want_svid);
        if (st == KVXT_SUCCESS) {
            h.svid = svid;
            h.ssid = ssid;
            h.check_ssid.current = hex4(ssid);
            h.check_svid.current = hex4(svid);
            h.check_ssid.pass = ssid == want_ssid;
            h.check_svid.pass = svid == want_svid;
        }
        if (st != KVXT_SUCCESS) {
            fail(r, h, "sub-system IDs unreadable: " + status_text(st));
        } else if (h.check_version.pass && h.check_ssid.pass && h.check_svid.pass) {
            h.result = Outcome::pass;
        } else {
            h.result = Outcome::fail;
            std::string why;
            for (const auto& [name, c] : {std::pair<const char*, const Check&>{"firmware version", h.check_version},
                                          {"subsystem", h.check_ssid},
                                          {"subsystem vendor", h.check_svid}})
                if (!c.pass) why += std::string(why.empty() ? "" : ", ") + name;
            h.reason = why + " not as expected";
        }
        if (h.result != Outcome::pass) code = EXIT_HOST_FAILED;
        r.hosts.push_back(std::move(h));
        signal_document_show(r);
    }
    return code;
}

std::string cmd_check_inputs(CommandRun& run) {
    const Options& o = run.o;
    uint8_t* expected = run.expected.data();
    int loaded = cfg_load_file(o.config.c_str());
    if (loaded == 1) cfg_get_expected_values(expected);
    if (loaded != 1) return o.config + ": " + cfg_error_text(errno);
    if (std::all_of(expected, expected + 6, [](uint8_t b) { return b == 0; }))
        return o.config + ": no expected firmware version (FWVERSION1, FWVERSION2)";
    return {};
}

int cmd_check(CommandRun& run) {
    std::vector<Target> targets;
    const int code = select_targets(run.named, false, run.r, targets);
    return code == EXIT_OK ? run_check(run.o, run.expected.data(), targets, run.r) : code;
}

}  // namespace companion
