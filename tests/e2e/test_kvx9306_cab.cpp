// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306 update and verify from firmware cabinets. A good cabinet writes
// exactly its payload; each tampered one is refused, the archive's faults
// before any device is touched (status 2), a host it is not for as
// not_applicable (status 1), and no ROM changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/fw_machine.h"
#include "tests/support/cab_craft.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;
using cabcraft::Files;
constexpr uint32_t K = 1024;

using cabcraft::pack;

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

struct Rig {
    testsupport::TempDir dir;
    std::string img;
    Files good;  // the members of the good cabinet, as gcab unpacks them
    Rig() {
        fwmachine::Ctl c;
        c.device = 0x6070;
        c.flash_id = "c2 20 11";
        c.flash_size = 128 * K;
        dir.write("machine.ini", fwmachine::machine({c}));
        dir.write(fwmachine::rom_name(c), std::string(128 * K, '\xff'));
        testsupport::ImageRecipe s;
        s.code_size = 0x3000;
        auto b = testsupport::make_image(s);
        img.assign(b.begin(), b.end());
        dir.write("fw.bin", img);
    }
    std::string rom() const { return dir.read("03-00-0.rom"); }
    RunResult tool(const std::vector<std::string>& args) const { return testsupport::run("kvx9306img", args, dir.path()); }
    RunResult run(const std::vector<std::string>& args) const {
        return testsupport::run("kvx9306", args, dir.path(),
                                {{"KVX_SIM", dir.file("machine.ini")},
                                 {"KVX_SIM_TRACE", dir.file("trace")},
                                 {"KVX_PARTS_DIR", dir.file("none")},
                                 {"KVX_STATE_DIR", dir.file("state")}});
    }
    // Builds the cabinet with kvx9306img and unpacks it with gcab.
    bool unpack_good() {
        if (tool({"cab", "fw.bin", "-o", "good.cab", "--date", "2026-12-01"}).status != 0) return false;
        std::filesystem::create_directory(dir.file("x"));
        if (testsupport::run(testsupport::which("gcab"), {"-x", "-C", "x", "good.cab"}, dir.path()).status != 0)
            return false;
        for (const char* n : {"firmware.bin", "firmware.metainfo.xml", "firmware.jcat"})
            good.emplace_back(n, dir.read(std::string("x/") + n));
        return true;
    }
    std::string member(const std::string& name) const {
        for (const auto& [n, b] : good)
            if (n == name) return b;
        return "";
    }
    Files with(const std::string& name, const std::string& bytes) const {
        Files f = good;
        for (auto& [n, b] : f)
            if (n == name) b = bytes;
        return f;
    }
};

TEST(Kvx9306Cab, GoodCabinetUpdatesAndVerifies) {
    if (testsupport::which("gcab").empty()) GTEST_SKIP() << "gcab is not installed";
    Rig rig;
    ASSERT_TRUE(rig.unpack_good());
    RunResult u = rig.run({"--json", "update", "good.cab", "--yes", "--no-backup"});
    ASSERT_EQ(u.status, 0) << u.out << u.err;
    json d = json::parse(u.out);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["cabinet"]["jcat_checksum"], true);
    EXPECT_EQ(d["cabinet"]["signature"], nullptr);
    std::string want(128 * K, '\xff');
    want.replace(0, rig.img.size(), rig.img);
    want.replace(rig.img.size(), rig.img.size(), rig.img);
    EXPECT_TRUE(rig.rom() == want);
    RunResult v = rig.run({"verify", "good.cab"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // The same cabinet repacked by gcab itself is read the same.
    ASSERT_EQ(testsupport::run(testsupport::which("gcab"),
                               {"-c", "-z", "-n", "repacked.cab", "x/firmware.bin", "x/firmware.metainfo.xml",
                                "x/firmware.jcat"},
                               rig.dir.path())
                  .status,
              0);
    EXPECT_EQ(rig.run({"verify", "repacked.cab"}).status, 0);
}

// A cabinet's bound is its own: its payload may fill the largest part.
TEST(Kvx9306Cab, WholePartPayload) {
    testsupport::TempDir dir;
    fwmachine::Ctl c;
    c.device = 0x7080;
    c.flash_id = "ef 40 14";  // W25Q80DV, 1 MB, which the table keeps as 0xFF000 bytes
    c.flash_size = 1024 * K;
    dir.write("machine.ini", fwmachine::machine({c}));
    dir.write(fwmachine::rom_name(c), std::string(1024 * K, '\xff'));
    testsupport::ImageRecipe s;
    s.family = 1;
    s.version = {0x20, 0x01, 0x15, 0x50, 0x01, 0x02};
    s.code_size = 0x20000;
    s.pad_to = 0xFF000;
    auto b = testsupport::make_image(s);
    dir.write("big.bin", std::string(b.begin(), b.end()));
    ASSERT_EQ(testsupport::run("kvx9306img", {"cab", "big.bin", "-o", "big.cab"}, dir.path()).status, 0);
    RunResult u = testsupport::run("kvx9306", {"update", "big.cab", "--yes", "--no-backup"}, dir.path(),
                                   {{"KVX_SIM", dir.file("machine.ini")}, {"KVX_PARTS_DIR", dir.file("none")},
                                    {"KVX_STATE_DIR", dir.file("state")}});
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    EXPECT_TRUE(dir.read(fwmachine::rom_name(c)).substr(0, 0xFF000) == dir.read("big.bin"));
}

TEST(Kvx9306Cab, TamperedCabinetsAreRefusedCaseByCase) {
    if (testsupport::which("gcab").empty()) GTEST_SKIP() << "gcab is not installed";
    Rig rig;
    ASSERT_TRUE(rig.unpack_good());
    const std::string meta = rig.member("firmware.metainfo.xml");
    std::string flipped = rig.img;
    flipped[0x200] = static_cast<char>(flipped[0x200] ^ 0x01);
    const std::string size_text = "<size type=\"installed\">" + std::to_string(rig.img.size()) + "</size>";
    const size_t sum_at = meta.find("type=\"sha256\">") + 14;
    const std::string sum = meta.substr(sum_at, 64);
    // A valid image of the same family, whose JCat then sits beside our payload.
    rig.dir.write("other.bin", [] {
        testsupport::ImageRecipe s;
        s.seed = 9;
        auto b = testsupport::make_image(s);
        return std::string(b.begin(), b.end());
    }());
    ASSERT_EQ(rig.tool({"cab", "other.bin", "-o", "other.cab"}).status, 0);
    std::filesystem::create_directory(rig.dir.file("o"));
    ASSERT_EQ(testsupport::run(testsupport::which("gcab"), {"-x", "-C", "o", "other.cab"}, rig.dir.path()).status, 0);
    ASSERT_EQ(rig.tool({"cab", "fw.bin", "-o", "needs.cab", "--requires-version", ">= 999999_00_00_00"}).status, 0);
    // 708-family GUIDs only (the first is the one fwupd documents).
    const std::string other_device = replaced(
        replaced(replaced(meta, "86a9d2b9-b342-5c34-b278-ff7ee4029e96", "644c526d-51c8-5c49-8dc0-cd1402411f18"),
                 "22d05b02-92ed-59c2-baae-03af5968f155", "b2516f3c-107e-5c28-8ab4-b491d1ed3bba"),
        "<firmware type=\"flashed\">f53b5f94-3864-5b20-b730-0f353648ce2d</firmware>", "");

    struct Bad {
        const char* what;
        std::string cab;  // archive bytes, or empty for a file already there
        std::string file;
        int status;
        std::string why;
    };
    std::string bomb(101 * 1024 * 1024, '\0');
    const std::vector<Bad> cases = {
        {"one payload byte", pack(rig.with("firmware.bin", flipped)), "", 2, "its SHA-256 is not the one the metainfo gives"},
        {"the installed size", pack(rig.with("firmware.metainfo.xml",
                                             replaced(meta, size_text, "<size type=\"installed\">65536</size>"))),
         "", 2, "the metainfo says 65536"},
        {"the checksum", pack(rig.with("firmware.metainfo.xml", replaced(meta, sum, std::string(64, 'a')))), "", 2,
         "its SHA-256 is not the one the metainfo gives"},
        {"the JCat of another payload", pack(rig.with("firmware.jcat", rig.dir.read("o/firmware.jcat"))), "", 2,
         "firmware.jcat: the SHA-256 of firmware.bin is not that file's"},
        {"a metainfo that is not XML", pack(rig.with("firmware.metainfo.xml", "<component type=\"firmware\"><id>")),
         "", 2, "the metainfo is not XML"},
        // libgcab stores the separator as CAB does, a backslash; JSON escapes it.
        {"a path with ../", pack({{"../firmware.bin", rig.img}, {"firmware.metainfo.xml", meta}}), "", 2,
         "a file named '..\\\\firmware.bin', outside the archive's own folder"},
        {"over 100 MB unpacked", pack({{"firmware.bin", rig.img}, {"firmware.metainfo.xml", meta}, {"pad.bin", bomb}}),
         "", 2, "unpacks to more than 16 MB"},
        // A few KB compressed, over a megabyte inflated.
        {"a JCat that inflates past its bound",
         pack(rig.with("firmware.jcat", cabcraft::gzip(std::string(1100 * 1024, ' ') + cabcraft::jcat_json(rig.member("firmware.jcat"))))),
         "", 2, "firmware.jcat: inflates to more than 1 MB, the bound of a JCat file"},
        // Small declared sizes, the payload behind 17 MB of zeros.
        {"a member far into its folder",
         cabcraft::with_entry(pack({{"pad.bin", std::string(17 * 1024 * 1024, '\0')},
                                    {"firmware.bin", rig.img},
                                    {"firmware.metainfo.xml", meta},
                                    {"firmware.jcat", rig.member("firmware.jcat")}}),
                              "pad.bin", 1),
         "", 2, "the cabinet's file 'firmware.bin' ends 17 MB into its folder, past the 16 MB a cabinet may unpack to"},
        {"not a cabinet", "MSCF but nothing else", "", 2, "not a readable cabinet"},
        {"a file over the cabinet bound", "MSCF" + std::string(9 * 1024 * 1024, 'x'), "", 2, "larger than 8 MB"},
        {"a metainfo with an external entity",
         pack(rig.with("firmware.metainfo.xml",
                       replaced(replaced(meta, "<component", "<!DOCTYPE c [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<component"),
                                "<name>", "<name>&x;"))),
         "", 2, "the metainfo carries a document type declaration"},
        {"two metainfo files", pack([&] {
             Files f = rig.good;
             f.emplace_back("other.metainfo.xml", meta);
             return f;
         }()),
         "", 2, "more than one metainfo"},
        {"a GUID of another device", pack(rig.with("firmware.metainfo.xml", other_device)), "", 1,
         "it names none of its GUIDs"},
        {"an unmet version requirement", "", "needs.cab", 1,
         "the cabinet requires firmware >= 999999_00_00_00, the host runs 000000_00_00_00"},
    };
    bomb.clear();
    const std::string rom = rig.rom();
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = c.file.empty() ? "bad.cab" : c.file;
        if (!c.cab.empty()) rig.dir.write(file, c.cab);
        rig.dir.write("trace", "");
        for (const char* cmd : {"update", "verify"}) {
            std::vector<std::string> args = {"--json", cmd, file};
            if (std::string(cmd) == "update") args.insert(args.end(), {"--yes", "--no-backup"});
            RunResult r = rig.run(args);
            EXPECT_EQ(r.status, c.status) << cmd << r.out << r.err;
            EXPECT_NE(r.out.find(c.why), std::string::npos) << cmd << r.out;
            if (c.status == 2) {
                EXPECT_EQ(rig.dir.read("trace"), "") << "a device was touched";
            } else {
                EXPECT_EQ(json::parse(r.out)["hosts"][0]["result"], "not_applicable");
            }
        }
        EXPECT_TRUE(rig.rom() == rom) << "the ROM changed";
    }
}

TEST(Kvx9306Cab, SignatureAgainstTrustedCertificates) {
    const std::string openssl = testsupport::which("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    Rig rig;
    for (const char* who : {"signer", "stranger"})
        ASSERT_EQ(testsupport::run(openssl,
                                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", std::string(who) + ".key",
                                    "-out", std::string(who) + ".pem", "-subj", std::string("/CN=") + who, "-days", "30",
                                    "-addext", "keyUsage=critical,digitalSignature"},
                                   rig.dir.path())
                      .status,
                  0);
    std::filesystem::create_directory(rig.dir.file("trusted"));
    std::filesystem::create_directory(rig.dir.file("others"));
    rig.dir.write("trusted/signer.pem", rig.dir.read("signer.pem"));
    rig.dir.write("others/stranger.pem", rig.dir.read("stranger.pem"));
    ASSERT_EQ(rig.tool({"cab", "fw.bin", "-o", "signed.cab", "--sign-cert", "signer.pem", "--sign-key", "signer.key"}).status, 0);
    ASSERT_EQ(rig.tool({"cab", "fw.bin", "-o", "plain.cab"}).status, 0);

    RunResult ok = rig.run({"--json", "verify", "signed.cab", "--trust", "trusted"});
    EXPECT_EQ(ok.status, 1) << ok.out << ok.err;  // verified, and the ROM is still blank: different
    EXPECT_EQ(json::parse(ok.out)["cabinet"]["signature"], "CN=signer");
    const std::string rom = rig.rom();
    for (const auto& [cab, dir, why] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"signed.cab", "others", "no signature verifies against others"},
             {"plain.cab", "trusted", "no signature verifies against trusted"}}) {
        SCOPED_TRACE(cab + " " + dir);
        RunResult r = rig.run({"--json", "update", cab, "--yes", "--no-backup", "--trust", dir});
        EXPECT_EQ(r.status, 2) << r.out;
        EXPECT_NE(r.out.find(why), std::string::npos) << r.out;
    }
    // The metainfo of a signed cabinet is signed too: changing it (here the
    // summary; it could be the GUIDs) is refused under --trust.
    if (!testsupport::which("gcab").empty()) {
        std::filesystem::create_directory(rig.dir.file("s"));
        ASSERT_EQ(testsupport::run(testsupport::which("gcab"), {"-x", "-C", "s", "signed.cab"}, rig.dir.path()).status, 0);
        const std::string meta = rig.dir.read("s/firmware.metainfo.xml");
        rig.dir.write("resigned.cab", pack({{"firmware.bin", rig.dir.read("s/firmware.bin")},
                                            {"firmware.metainfo.xml", replaced(meta, "<summary>", "<summary>Now ")},
                                            {"firmware.jcat", rig.dir.read("s/firmware.jcat")}}));
        RunResult m = rig.run({"--json", "verify", "resigned.cab", "--trust", "trusted"});
        EXPECT_EQ(m.status, 2) << m.out;
        EXPECT_NE(m.out.find("firmware.metainfo.xml is not that file's"), std::string::npos) << m.out;
        // Without --trust its SHA-256 in the JCat still catches it.
        RunResult n = rig.run({"--json", "verify", "resigned.cab"});
        EXPECT_EQ(n.status, 2) << n.out;
        EXPECT_NE(n.out.find("firmware.jcat: the SHA-256 of firmware.metainfo.xml is not that file's"),
                  std::string::npos)
            << n.out;
    }
    RunResult u = rig.run({"update", "signed.cab", "--yes", "--no-backup", "--trust", "trusted"});
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    EXPECT_EQ(u.out.rfind("cabinet signed.cab: 3 GUIDs, JCat SHA-256 matches, signature by CN=signer verified\n", 0), 0u)
        << u.out;
    EXPECT_EQ(rig.rom().substr(0, rig.img.size()), rig.img);
    EXPECT_FALSE(rom == rig.rom());
}

// Under --trust every file that decides what is written and where (the
// payload and the metainfo actually read) needs a signature by a trusted key
// over its own bytes, whatever the archive's names and the unsigned JCat say.
// Here the signed metainfo is for one board only; a forged one (the same
// payload for every board of the family) must never get through.
TEST(Kvx9306Cab, TrustCoversTheMetainfoActuallyRead) {
    const std::string openssl = testsupport::which("openssl");
    if (openssl.empty() || testsupport::which("gcab").empty()) GTEST_SKIP() << "openssl or gcab is not installed";
    Rig rig;
    ASSERT_EQ(testsupport::run(openssl,
                               {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
                                "signer.pem", "-subj", "/CN=signer", "-days", "30", "-addext",
                                "keyUsage=critical,digitalSignature"},
                               rig.dir.path())
                  .status,
              0);
    std::filesystem::create_directory(rig.dir.file("trusted"));
    rig.dir.write("trusted/signer.pem", rig.dir.read("signer.pem"));
    ASSERT_EQ(rig.tool({"cab", "fw.bin", "-o", "one.cab", "--subsys", "1e4c:0099", "--sign-cert", "signer.pem",
                        "--sign-key", "signer.key"})
                  .status,
              0);
    ASSERT_EQ(rig.tool({"cab", "fw.bin", "-o", "every.cab"}).status, 0);
    for (const char* d : {"s", "e"}) std::filesystem::create_directory(rig.dir.file(d));
    ASSERT_EQ(testsupport::run(testsupport::which("gcab"), {"-x", "-C", "s", "one.cab"}, rig.dir.path()).status, 0);
    ASSERT_EQ(testsupport::run(testsupport::which("gcab"), {"-x", "-C", "e", "every.cab"}, rig.dir.path()).status, 0);
    const std::string payload = rig.dir.read("s/firmware.bin");
    const std::string signed_meta = rig.dir.read("s/firmware.metainfo.xml");
    const std::string jcat = rig.dir.read("s/firmware.jcat");
    const std::string forged = rig.dir.read("e/firmware.metainfo.xml");  // no one signed it
    ASSERT_NE(forged, signed_meta);
    const std::vector<cabcraft::ItemFrom> payload_only = {{"firmware.bin", "firmware.bin"}};

    struct Row {
        const char* what;
        Files files;
        std::string why;
    };
    const std::vector<Row> rows = {
        {"the metainfo's item taken out of the JCat",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", forged}, {"firmware.jcat", cabcraft::rejcat(jcat, payload_only)}},
         "firmware.jcat: nothing about firmware.metainfo.xml, so no signature to check"},
        {"the metainfo renamed",
         {{"firmware.bin", payload}, {"board.metainfo.xml", forged}, {"firmware.jcat", jcat}},
         "firmware.jcat: nothing about board.metainfo.xml, so no signature to check"},
        // The signed metainfo rides along as another file, its item with it.
        {"the metainfo's signature on another file",
         {{"firmware.bin", payload},
          {"firmware.metainfo.xml", forged},
          {"notes.txt", signed_meta},
          {"firmware.jcat", cabcraft::rejcat(jcat, {{"firmware.bin", "firmware.bin"}, {"notes.txt", "firmware.metainfo.xml"}})}},
         "firmware.jcat: nothing about firmware.metainfo.xml, so no signature to check"},
        {"a second metainfo beside the signed one",
         {{"firmware.bin", payload}, {"firmware.metainfo.xml", signed_meta}, {"other.metainfo.xml", forged}, {"firmware.jcat", jcat}},
         "more than one metainfo"},
    };
    // The same members repacked are still the cabinet for one board only.
    rig.dir.write("repacked.cab", pack({{"firmware.bin", payload}, {"firmware.metainfo.xml", signed_meta}, {"firmware.jcat", jcat}}));
    RunResult good = rig.run({"--json", "update", "repacked.cab", "--yes", "--no-backup", "--trust", "trusted"});
    EXPECT_EQ(good.status, 1) << good.out << good.err;
    EXPECT_EQ(json::parse(good.out)["hosts"][0]["result"], "not_applicable");
    const std::string rom = rig.rom();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        rig.dir.write("bad.cab", pack(r.files));
        rig.dir.write("trace", "");
        RunResult u = rig.run({"--json", "update", "bad.cab", "--yes", "--no-backup", "--trust", "trusted"});
        EXPECT_EQ(u.status, 2) << u.out << u.err;
        EXPECT_NE(u.out.find(r.why), std::string::npos) << u.out;
        EXPECT_EQ(rig.dir.read("trace"), "") << "a device was touched";
        EXPECT_TRUE(rig.rom() == rom) << "the ROM changed";
    }
}

}  // namespace
