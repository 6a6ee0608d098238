// SPDX-License-Identifier: GPL-2.0-or-later
// pcimatch on this machine's own PCI bus through the linux-sysfs back end,
// checked against what lspci reports for the same functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace {

std::string capture(const std::string& cmd) {
    std::string out;
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

struct Function {
    unsigned bus = 0, dev = 0, fx = 0;
    unsigned vendor = 0, device = 0;
    unsigned header = 0;
    unsigned svid = 0, ssid = 0;  // as pcimatch must show them
};

// Parses `lspci -D -n -v -x`: one block per function, its Subsystem line and
// the first 64 bytes of its configuration space.
std::vector<Function> lspci_functions() {
    std::vector<Function> fns;
    const std::string text = capture("lspci -D -n -v -x 2>/dev/null");
    size_t pos = 0;
    Function f;
    bool in_block = false, have_subsystem = false;
    unsigned cfg[64] = {};
    auto finish = [&] {
        if (!in_block) return;
        f.header = cfg[0x0e];
        if ((f.header & 0x7f) == 0) {
            if (!have_subsystem) f.svid = f.ssid = 0;  // no Subsystem line: nothing at 0x2C
        } else {
            // Bridges keep other registers at 0x2C; lspci's Subsystem line
            // comes from a capability there, so compare with the bytes.
            f.svid = cfg[0x2c] | cfg[0x2d] << 8;
            f.ssid = cfg[0x2e] | cfg[0x2f] << 8;
        }
        fns.push_back(f);
        in_block = false;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        unsigned domain, bus, dev, fx, cls, vendor, device, offset;
        unsigned b[16];
        if (std::sscanf(line.c_str(), "%x:%x:%x.%x %x: %x:%x", &domain, &bus, &dev, &fx, &cls, &vendor, &device) == 7) {
            finish();
            if (domain != 0) continue;  // pcimatch reaches domain 0 only
            f = Function{bus, dev, fx, vendor, device};
            in_block = true;
            have_subsystem = false;
            for (unsigned& c : cfg) c = 0;
        } else if (in_block && std::sscanf(line.c_str(), "\tSubsystem: %x:%x", &f.svid, &f.ssid) == 2) {
            have_subsystem = true;
        } else if (in_block && std::sscanf(line.c_str(), "%x: %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x",
                                           &offset, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &b[8],
                                           &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15]) == 17 &&
                   offset < 64) {
            for (unsigned i = 0; i < 16; ++i) cfg[offset + i] = b[i];
        }
    }
    finish();
    return fns;
}

// What pcimatch must list for a pair: buses 0 to 14 in order, devices in
// order, further functions only on a multi-function device and only up to
// the first absent one, at most eight.
std::vector<Function> expected(const std::vector<Function>& fns, unsigned vendor, unsigned device) {
    std::map<unsigned, const Function*> at;  // bus << 8 | dev << 3 | fx
    for (const Function& f : fns) at[f.bus << 8 | f.dev << 3 | f.fx] = &f;
    std::vector<Function> out;
    for (unsigned bus = 0; bus < 15; ++bus) {
        for (unsigned dev = 0; dev < 32; ++dev) {
            auto f0 = at.find(bus << 8 | dev << 3);
            const bool multi = f0 != at.end() && (f0->second->header & 0x80);
            for (unsigned fx = 0; fx < 8; ++fx) {
                auto f = at.find(bus << 8 | dev << 3 | fx);
                if (f == at.end()) break;
                if (f->second->vendor == vendor && f->second->device == device && out.size() < 8)
                    out.push_back(*f->second);
                if (!multi) break;
            }
        }
    }
    return out;
}

std::string listing(unsigned device, unsigned vendor, const std::vector<Function>& rows) {
    char buf[256];
    std::string s = "....Searching PCI bus\n";
    if (rows.empty()) return s + "ERROR!! -->Device not found....\n\n";
    std::snprintf(buf, sizeof buf, "        %x device(s) found.\n\n", unsigned(rows.size()));
    s += buf;
    unsigned k = 0;
    for (const Function& r : rows) {
        std::snprintf(buf, sizeof buf, "[%x] Bus#=%x, Dev#=%x, Fx#=%x\n    pid=%x, vid=%x, ssid=%x, svid=%x  \n", ++k,
                      r.bus, r.dev, r.fx, device, vendor, r.ssid, r.svid);
        s += buf;
    }
    return s;
}

TEST(PcimatchRealBus, ListsWhatLspciShows) {
    const std::vector<Function> fns = lspci_functions();
    ASSERT_FALSE(fns.empty()) << "lspci -D -n -v -x listed no function (is pciutils installed?)";
    std::set<std::pair<unsigned, unsigned>> pairs;
    for (const Function& f : fns) pairs.insert({f.vendor, f.device});
    testsupport::TempDir dir;
    for (const auto& [vendor, device] : pairs) {
        char did[8], vid[8];
        std::snprintf(did, sizeof did, "%04x", device);
        std::snprintf(vid, sizeof vid, "%04x", vendor);
        const auto r = testsupport::run("pcimatch", {did, vid}, dir.path());
        const std::vector<Function> want = expected(fns, vendor, device);
        EXPECT_EQ(r.err, "") << vid << ":" << did;
        EXPECT_EQ(r.out, listing(device, vendor, want)) << vid << ":" << did;
        EXPECT_EQ(r.status, want.empty() ? 1 : int(want.size())) << vid << ":" << did;
    }
}

TEST(PcimatchRealBus, ChecksTheSubIdsOfTheFirstFunction) {
    const std::vector<Function> fns = lspci_functions();
    ASSERT_FALSE(fns.empty());
    const Function& f = fns.front();
    const std::vector<Function> want = expected(fns, f.vendor, f.device);
    ASSERT_FALSE(want.empty());
    char did[8], vid[8], ssid[8], svid[8], bad[8];
    std::snprintf(did, sizeof did, "%x", f.device);
    std::snprintf(vid, sizeof vid, "%x", f.vendor);
    std::snprintf(ssid, sizeof ssid, "%x", want[0].ssid);
    std::snprintf(svid, sizeof svid, "%x", want[0].svid);
    std::snprintf(bad, sizeof bad, "%x", (want[0].ssid + 1) & 0xffff);
    testsupport::TempDir dir;
    auto r = testsupport::run("pcimatch", {did, vid, ssid, svid}, dir.path());
    EXPECT_NE(r.out.find("....Checking subVendor ID and subSysID\n[1] "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \t-- OK --\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, int(want.size()));
    r = testsupport::run("pcimatch", {did, vid, bad, svid}, dir.path());
    EXPECT_NE(r.out.find("  \t-- FAILed!! --\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, int(want.size()));
}

}  // namespace
