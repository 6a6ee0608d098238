// SPDX-License-Identifier: GPL-2.0-or-later
// The cabinet reader as a library: under a trust folder the payload and the
// metainfo actually read each need a trusted signature over their own bytes;
// the JCat and the archive's folders are inflated only within their bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/cabinet/cabinet.h"
#include "tests/support/cab_craft.h"
#include "tests/support/run.h"

namespace {

using cabcraft::Files;

std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

cab::Metainfo metainfo(const std::string& guid) {
    cab::Metainfo m;
    m.id = "com.example.kvx9306.firmware";
    m.name = "KVX9306 firmware";
    m.summary = "Firmware for the controller";
    m.description = "Updates the SPI flash of the controller.";
    m.developer_name = "Example";
    m.metadata_license = "CC0-1.0";
    m.project_license = "LicenseRef-proprietary";
    m.version_format = "plain";
    m.payload = "firmware.bin";
    m.version = "190218_01_02_03";
    m.date = "2026-12-01";
    m.urgency = "medium";
    m.release_description = "Firmware 190218_01_02_03.";
    m.provides = {guid};
    return m;
}

Files members_of(const std::vector<uint8_t>& archive) {
    std::vector<cab::Member> ms;
    std::string why;
    EXPECT_TRUE(cab::cab_unpack(archive, ms, why)) << why;
    Files f;
    for (const cab::Member& m : ms) f.emplace_back(m.name, std::string(m.bytes.begin(), m.bytes.end()));
    return f;
}

std::string member(const Files& f, const std::string& name) {
    for (const auto& [n, b] : f)
        if (n == name) return b;
    ADD_FAILURE() << name;
    return "";
}

struct Signed : ::testing::Test {
    testsupport::TempDir dir;
    std::string payload = std::string(4096, '\x5a');
    Files good;          // the signed cabinet's members
    std::string forged;  // a metainfo no one signed, for another device
    void SetUp() override {
        const std::string openssl = testsupport::which("openssl");
        if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
        ASSERT_EQ(testsupport::run(openssl,
                                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "k.pem", "-out",
                                    "c.pem", "-subj", "/CN=signer", "-days", "30", "-addext",
                                    "keyUsage=critical,digitalSignature"},
                                   dir.path())
                      .status,
                  0);
        std::filesystem::create_directory(dir.file("trusted"));
        dir.write("trusted/c.pem", dir.read("c.pem"));
        const std::string c = dir.read("c.pem"), k = dir.read("k.pem");
        cab::SignWith sign{std::vector<uint8_t>(c.begin(), c.end()), std::vector<uint8_t>(k.begin(), k.end())};
        std::vector<uint8_t> archive;
        std::string why;
        ASSERT_TRUE(cab::cab_build(metainfo("86a9d2b9-b342-5c34-b278-ff7ee4029e96"), span_of(payload), {}, sign,
                                   archive, why))
            << why;
        good = members_of(archive);
        ASSERT_TRUE(cab::cab_build(metainfo("644c526d-51c8-5c49-8dc0-cd1402411f18"), span_of(payload), {},
                                   std::nullopt, archive, why))
            << why;
        forged = member(members_of(archive), "firmware.metainfo.xml");
    }
    bool load(const Files& files, cab::Loaded& out, std::string& why) const {
        return cab::cab_load(span_of(cabcraft::pack(files)), dir.file("trusted"), out, why);
    }
};

TEST_F(Signed, EveryFileThatDecidesNeedsItsOwnSignature) {
    const std::string meta = member(good, "firmware.metainfo.xml"), jcat = member(good, "firmware.jcat");
    cab::Loaded ok;
    std::string why;
    ASSERT_TRUE(load(good, ok, why)) << why;
    EXPECT_TRUE(ok.signature_checked);
    EXPECT_EQ(ok.signer, "CN=signer");

    struct Row {
        const char* what;
        Files files;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"the metainfo's item taken out",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", forged},
          {"firmware.jcat", cabcraft::rejcat(jcat, {{"firmware.bin", "firmware.bin"}})}},
         "firmware.jcat: nothing about firmware.metainfo.xml, so no signature to check"},
        {"the metainfo renamed",
         {{"firmware.bin", payload}, {"x.metainfo.xml", forged}, {"firmware.jcat", jcat}},
         "firmware.jcat: nothing about x.metainfo.xml, so no signature to check"},
        {"the signed metainfo as another file",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", forged}, {"notes.txt", meta},
          {"firmware.jcat", cabcraft::rejcat(jcat, {{"firmware.bin", "firmware.bin"}, {"notes.txt", "firmware.metainfo.xml"}})}},
         "firmware.jcat: nothing about firmware.metainfo.xml, so no signature to check"},
        // The item of the metainfo's name, with the payload's signature.
        {"the payload's signature on the metainfo",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", forged},
          {"firmware.jcat", cabcraft::rejcat(jcat, {{"firmware.bin", "firmware.bin"},
                                                    {"firmware.metainfo.xml", "firmware.bin", true}})}},
         "firmware.metainfo.xml: no signature verifies against "},
        {"the metainfo's signature on the payload",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", meta},
          {"firmware.jcat", cabcraft::rejcat(jcat, {{"firmware.bin", "firmware.metainfo.xml", true},
                                                    {"firmware.metainfo.xml", "firmware.metainfo.xml"}})}},
         "firmware.bin: no signature verifies against "},
        {"a second metainfo beside the signed one",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", meta}, {"other.metainfo.xml", forged}, {"firmware.jcat", jcat}},
         "more than one metainfo"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cab::Loaded out;
        std::string error;
        EXPECT_FALSE(load(r.files, out, error));
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
        // Without a trust folder only the checksums count.
        if (std::string(r.what) == "the metainfo renamed") {
            EXPECT_TRUE(cab::cab_load(span_of(cabcraft::pack(r.files)), "", out, error)) << error;
        }
    }
}

struct Plain : ::testing::Test {
    std::string payload = std::string(4096, '\x5a');
    Files good;
    void SetUp() override {
        std::vector<uint8_t> archive;
        std::string why;
        ASSERT_TRUE(cab::cab_build(metainfo("86a9d2b9-b342-5c34-b278-ff7ee4029e96"), span_of(payload), {},
                                   std::nullopt, archive, why))
            << why;
        good = members_of(archive);
    }
    Files with_jcat(const std::string& jcat) const {
        Files f = good;
        for (auto& [n, b] : f)
            if (n == "firmware.jcat") b = jcat;
        return f;
    }
};

// The JCat's bound, at its edge: libjcat reads exactly as much as before.
TEST_F(Plain, JCatInflatedWithinItsBound) {
    const std::string json = cabcraft::jcat_json(member(good, "firmware.jcat"));
    struct Row {
        const char* what;
        std::string jcat;
        std::string why;  // empty: read
    };
    const std::vector<Row> rows = {
        {"at the bound", cabcraft::gzip(std::string(cab::JCAT_INFLATED_MAX - json.size(), ' ') + json), ""},
        {"a byte over", cabcraft::gzip(std::string(cab::JCAT_INFLATED_MAX + 1 - json.size(), ' ') + json),
         "firmware.jcat: inflates to more than 1 MB, the bound of a JCat file"},
        {"cut short", cabcraft::gzip(json).substr(0, 20), "firmware.jcat: not a readable JCat file"},
        {"not compressed", json, "firmware.jcat: not a readable JCat file"},
        {"a NUL inside", cabcraft::gzip(json + std::string(1, '\0') + "{}"), "firmware.jcat: not a readable JCat file"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        cab::Loaded out;
        std::string error;
        const bool ok = cab::cab_load(span_of(cabcraft::pack(with_jcat(r.jcat))), "", out, error);
        EXPECT_EQ(ok, r.why.empty()) << error;
        if (!r.why.empty()) {
            EXPECT_NE(error.find(r.why), std::string::npos) << error;
        } else {
            EXPECT_TRUE(out.checksum_in_jcat);
        }
    }
}

// Where members sit in their folder bounds what reaching them inflates,
// whatever sizes they declare.
TEST(CabUnpack, FolderOffsetsBoundTheInflating) {
    const uint32_t MB = 1024 * 1024;
    const std::string zeros(15 * MB, '\0');
    struct Row {
        const char* what;
        std::string cab;
        std::string why;  // empty: unpacked
    };
    const std::vector<Row> rows = {
        {"as written", cabcraft::pack({{"a.bin", zeros}, {"b.bin", "b"}}), ""},
        {"a member behind 15 MB, within the bound",
         cabcraft::with_entry(cabcraft::pack({{"a.bin", zeros}, {"b.bin", std::string(MB - 1, 'b')}}), "a.bin", 1), ""},
        {"a member ending past the bound",
         cabcraft::with_entry(cabcraft::pack({{"a.bin", zeros}, {"b.bin", std::string(MB + 1, 'b')}}), "a.bin", 1),
         "the cabinet's file 'b.bin' ends 16 MB into its folder, past the 16 MB a cabinet may unpack to"},
        // 16 MB declared, but the second member starts inside the first:
        // reaching it inflates the folder again from its start.
        {"overlapping members",
         cabcraft::with_entry(cabcraft::with_entry(cabcraft::pack({{"a.bin", zeros}, {"b.bin", "b"}}), "a.bin", 8 * MB, 0),
                              "b.bin", 8 * MB, 7 * MB),
         "the cabinet unpacks to more than 16 MB"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<cab::Member> ms;
        std::string error;
        const bool ok = cab::cab_unpack(span_of(r.cab), ms, error);
        EXPECT_EQ(ok, r.why.empty()) << error;
        if (!r.why.empty()) {
            EXPECT_NE(error.find(r.why), std::string::npos) << error;
        }
    }
}

}  // namespace
