// SPDX-License-Identifier: GPL-2.0-or-later
// A remote's metadata: kvx9306img metadata writes it for a folder of
// cabinets (jcat-tool and appstream-util judge it), and kvx9306 update,
// verify and list --metadata take per host the newest release that fits it;
// metadata that is refused, a cabinet refused by the approved or blocked
// lists, writes nothing and ends 2.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

using json = nlohmann::json;
using testsupport::RunResult;
constexpr uint32_t K = 1024;

// Two 607-family hosts and one of the 708 family, as the demo machine has them.
std::vector<fwmachine::Ctl> hosts() {
    fwmachine::Ctl a, b, c;
    a.bdf = "01:00.0";
    a.device = 0x6070;
    a.flash_id = "c2 20 11";
    a.flash_size = 128 * K;
    a.extra = "fw_version = 19 02 18 01 02 03\n";
    b.bdf = "02:00.0";
    b.device = 0x6072;
    b.flash_id = "ef 30 13";
    b.flash_size = 512 * K;
    b.extra = "fw_version = 19 02 18 01 02 03\n";
    c.bdf = "03:00.0";
    c.device = 0x7080;
    c.flash_id = "c8 40 11";
    c.flash_size = 128 * K;
    c.extra = "chip_byte = 0x53\nfw_version = 21 07 08 70 01 00\n";
    return {a, b, c};
}

std::string sha256_of(const testsupport::TempDir& dir, const std::string& name) {
    RunResult r = testsupport::run(testsupport::which("sha256sum"), {name}, dir.path());
    return r.out.substr(0, 64);
}

// The machine and the remote's folder: per family two releases, the newer
// 708 one requiring a running version the host does not have.
struct Remote : fwmachine::Bench {
    Remote() : Bench(hosts()) {
        std::filesystem::create_directory(dir.file("remote"));
        const struct {
            const char *name, *family, *version, *requires_;
        } cabs[] = {{"a1", "607", "190218010203", nullptr},
                    {"a2", "607", "190218010204", nullptr},
                    {"b1", "708", "210708700101", nullptr},
                    {"b2", "708", "210708700200", ">= 210708_70_01_05"}};
        for (const auto& c : cabs) {
            ok = ok && tool({"build", "--family", c.family, "--version", c.version, "-o", std::string(c.name) + ".bin"})
                               .status == 0;
            std::vector<std::string> args = {"cab", std::string(c.name) + ".bin", "-o",
                                             std::string("remote/") + c.name + ".cab", "--date", "2026-11-01",
                                             "--homepage", "https://example.com/fw", "--update-contact",
                                             "fw@example.com"};
            if (c.requires_) {
                args.push_back("--requires-version");
                args.push_back(c.requires_);
            }
            ok = ok && tool(args).status == 0;
        }
        RunResult m = tool({"metadata", "remote", "-o", "remote/firmware.xml.gz"});
        ok = ok && m.status == 0;
        EXPECT_EQ(m.status, 0) << m.err;
    }
    bool ok = true;
    RunResult tool(const std::vector<std::string>& args) const { return testsupport::run("kvx9306img", args, dir.path()); }
    RunResult kvx(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) const {
        env["KVX_STATE_DIR"] = dir.file("state");
        env["KVX_CONF_DIR"] = dir.file("conf");
        env["KVX_PARTS_DIR"] = dir.file("none");
        return companion(args, env);
    }
    // Each ROM as it is now.
    std::vector<std::string> roms() const { return {rom(0), rom(1), rom(2)}; }
    std::string image(const std::string& name) const { return dir.read(name + ".bin"); }
};

TEST(Kvx9306Metadata, WrittenAsARemoteServesItAndJudgedByItsPeers) {
    Remote r;
    ASSERT_TRUE(r.ok);
    // PULP_MANIFEST: every file of the folder a mirror syncs, with its SHA-256 and size.
    const std::string manifest = r.dir.read("remote/PULP_MANIFEST");
    std::vector<std::string> names;
    std::istringstream in(manifest);
    for (std::string line; std::getline(in, line);) {
        const std::regex row("^([^,]+),([0-9a-f]{64}),([0-9]+)$");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        EXPECT_EQ(m[2].str(), sha256_of(r.dir, "remote/" + m[1].str()));
        EXPECT_EQ(std::stoul(m[3].str()), r.dir.read("remote/" + m[1].str()).size());
        names.push_back(m[1]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a1.cab", "a2.cab", "b1.cab", "b2.cab", "firmware.xml.gz",
                                                "firmware.xml.gz.jcat"}));
    // The metadata: one component a cabinet, with what fwupd reads of each.
    RunResult z = testsupport::run(testsupport::which("gzip"), {"-dc", "remote/firmware.xml.gz"}, r.dir.path());
    ASSERT_EQ(z.status, 0);
    EXPECT_NE(z.out.find("<components origin=\"local\" version=\"0.9\">"), std::string::npos);
    EXPECT_NE(z.out.find("<location>b2.cab</location>"), std::string::npos);
    EXPECT_NE(z.out.find("<checksum type=\"sha256\" filename=\"b2.cab\" target=\"container\">" +
                         sha256_of(r.dir, "remote/b2.cab") + "</checksum>"),
              std::string::npos);
    EXPECT_NE(z.out.find("<firmware compare=\"ge\" version=\"210708_70_01_05\"/>"), std::string::npos);
    EXPECT_NE(z.out.find("<value key=\"LVFS::VersionFormat\">plain</value>"), std::string::npos);
    // --base-uri goes before each cabinet's name.
    ASSERT_EQ(r.tool({"metadata", "remote", "-o", "other.xml.gz", "--base-uri", "https://fw.example.com/d/"}).status, 0);
    RunResult o = testsupport::run(testsupport::which("gzip"), {"-dc", "other.xml.gz"}, r.dir.path());
    EXPECT_NE(o.out.find("<location>https://fw.example.com/d/a1.cab</location>"), std::string::npos);

    if (!testsupport::which("jcat-tool").empty()) {
        RunResult v = testsupport::run(testsupport::which("jcat-tool"), {"verify", "firmware.xml.gz.jcat"},
                                       r.dir.file("remote"));
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("PASSED sha256"), std::string::npos) << v.out;
    }
    if (!testsupport::which("appstream-util").empty()) {
        // Each component on its own, as a metainfo file.
        const std::regex comp("<component type=\"firmware\">[\\s\\S]*?</component>");
        int n = 0;
        for (auto it = std::sregex_iterator(z.out.begin(), z.out.end(), comp); it != std::sregex_iterator(); ++it) {
            const std::string name = "c" + std::to_string(n++) + ".metainfo.xml";
            r.dir.write(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + it->str() + "\n");
            RunResult v = testsupport::run(testsupport::which("appstream-util"), {"validate-relax", "--nonet", name},
                                           r.dir.path());
            EXPECT_EQ(v.status, 0) << name << v.out << v.err;
        }
        EXPECT_EQ(n, 4);
    }
}

TEST(Kvx9306Metadata, EachHostTakesTheNewestReleaseThatFitsIt) {
    Remote r;
    ASSERT_TRUE(r.ok);
    RunResult l = r.kvx({"--json", "list", "--metadata", "remote"});
    ASSERT_EQ(l.status, 0) << l.err;
    json d = json::parse(l.out);
    EXPECT_EQ(d["metadata"], "remote");
    EXPECT_EQ(d["hosts"][0]["release"]["location"], "a2.cab");
    EXPECT_EQ(d["hosts"][1]["release"]["version"], "190218_01_02_04");
    EXPECT_EQ(d["hosts"][2]["release"]["location"], "b1.cab");
    ASSERT_EQ(d["hosts"][2]["passed_over"].size(), 1u);
    EXPECT_EQ(d["hosts"][2]["passed_over"][0]["location"], "b2.cab");
    EXPECT_NE(d["hosts"][2]["passed_over"][0]["reason"].get<std::string>().find(">= 210708_70_01_05"),
              std::string::npos);

    RunResult u = r.kvx({"--json", "update", "--metadata", "remote/firmware.xml.gz", "--yes", "--no-backup"});
    ASSERT_EQ(u.status, 0) << u.out << u.err;
    d = json::parse(u.out);
    for (int i : {0, 1, 2}) EXPECT_EQ(d["hosts"][i]["result"], "updated") << i;
    EXPECT_EQ(d["hosts"][2]["release"]["version"], "210708_70_01_01");
    // Each ROM starts with the image of its release.
    const auto roms = r.roms();
    EXPECT_EQ(roms[0].substr(0, r.image("a2").size()), r.image("a2"));
    EXPECT_EQ(roms[1].substr(0, r.image("a2").size()), r.image("a2"));
    EXPECT_EQ(roms[2].substr(0, r.image("b1").size()), r.image("b1"));

    RunResult v = r.kvx({"verify", "--metadata", "remote"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // Again: every host runs the newest release that fits it.
    RunResult again = r.kvx({"--json", "update", "--metadata", "remote", "--yes", "--no-backup"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    d = json::parse(again.out);
    for (int i : {0, 1, 2}) EXPECT_EQ(d["hosts"][i]["result"], "up_to_date") << i << again.out;
    EXPECT_TRUE(r.roms() == roms);
    // --allow-reinstall takes the running release: a ROM that holds it whole is left as it is.
    RunResult re = r.kvx({"--json", "update", "--metadata", "remote", "--dry-run", "--allow-reinstall"});
    d = json::parse(re.out);
    EXPECT_EQ(d["hosts"][0]["release"]["location"], "a2.cab");
    EXPECT_EQ(d["hosts"][0]["result"], "up_to_date");
    // Without the running release in the metadata the host runs a newer one
    // than any that fits; --allow-older takes the newest of those.
    std::filesystem::rename(r.dir.file("remote/a2.cab"), r.dir.file("a2.cab"));
    ASSERT_EQ(r.tool({"metadata", "remote", "-o", "remote/firmware.xml.gz"}).status, 0);
    RunResult newer = r.kvx({"--json", "update", "--metadata", "remote", "--dry-run"});
    EXPECT_EQ(newer.status, 0) << newer.err;
    EXPECT_EQ(json::parse(newer.out)["hosts"][0]["result"], "up_to_date");
    RunResult older = r.kvx({"--json", "update", "--metadata", "remote", "--dry-run", "--allow-older"});
    EXPECT_EQ(older.status, 0) << older.err;
    d = json::parse(older.out);
    EXPECT_EQ(d["hosts"][0]["release"]["location"], "a1.cab");
    EXPECT_EQ(d["hosts"][0]["result"], "would_update");
    EXPECT_EQ(d["hosts"][2]["result"], "up_to_date");  // b1 runs; b2 requires what the host lacks
}

// Refused before any host is touched: nothing read of a controller, nothing written.
TEST(Kvx9306Metadata, RefusedMetadataTouchesNoHost) {
    Remote r;
    ASSERT_TRUE(r.ok);
    const auto before = r.roms();
    // The JCat of other metadata of the same cabinets: a mirror half synced.
    ASSERT_EQ(r.tool({"metadata", "remote", "-o", "remote/firmware.xml.gz", "--base-uri", "https://x.example"}).status, 0);
    const std::string jcat = r.dir.read("remote/firmware.xml.gz.jcat");
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {"stale JCat", [&] { r.dir.write("remote/firmware.xml.gz.jcat", jcat); }, "is not that file's"},
        {"no JCat", [&] { std::filesystem::remove(r.dir.file("remote/firmware.xml.gz.jcat")); },
         "firmware.xml.gz.jcat is missing"},
        {"not gzip", [&] {
             r.dir.write("remote/firmware.xml.gz", "\x1f\x8b garbage");
         }, "firmware.xml.gz"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(r.tool({"metadata", "remote", "-o", "remote/firmware.xml.gz"}).status, 0);
        c.make();
        r.clear_trace();
        RunResult u = r.kvx({"update", "--metadata", "remote", "--yes", "--no-backup"});
        EXPECT_EQ(u.status, 2) << c.what;
        EXPECT_NE(u.err.find(c.message), std::string::npos) << c.what << ": " << u.err;
        EXPECT_EQ(u.out, "") << c.what;
        EXPECT_TRUE(r.trace().empty()) << c.what;
        EXPECT_TRUE(r.roms() == before) << c.what;
    }
    // Metadata its JCat vouches for (made by jcat-tool) that the reader
    // refuses: a document type with an entity, another root, and too deep.
    const std::string jcat_tool = testsupport::which("jcat-tool");
    const std::string gzip = testsupport::which("gzip");
    if (!jcat_tool.empty() && !gzip.empty()) {
        std::string deep = "<components>";  // thirteen elements inside the root
        for (int i = 0; i < 13; ++i) deep.insert(12 + 3 * static_cast<size_t>(i), "<a>").append("</a>");
        deep += "</components>";
        const std::pair<std::string, const char*> bad[] = {
            {"<?xml version=\"1.0\"?>\n<!DOCTYPE components [<!ENTITY a \"b\">]>\n<components>&a;</components>\n",
             "document type declaration"},
            {"<?xml version=\"1.0\"?>\n<component type=\"firmware\"/>\n", "no <components> document"},
            {deep, "deeper than 12"},
        };
        for (const auto& [xml, why] : bad) {
            r.dir.write("remote/firmware.xml", xml);
            std::filesystem::remove(r.dir.file("remote/firmware.xml.gz"));
            ASSERT_EQ(testsupport::run(gzip, {"-n", "remote/firmware.xml"}, r.dir.path()).status, 0);
            std::filesystem::remove(r.dir.file("remote/firmware.xml.gz.jcat"));
            ASSERT_EQ(testsupport::run(jcat_tool, {"self-sign", "firmware.xml.gz.jcat", "firmware.xml.gz", "--kind", "sha256"},
                                       r.dir.file("remote"))
                          .status,
                      0);
            r.clear_trace();
            RunResult u = r.kvx({"update", "--metadata", "remote", "--yes", "--no-backup"});
            EXPECT_EQ(u.status, 2) << why;
            EXPECT_NE(u.err.find(why), std::string::npos) << u.err;
            EXPECT_TRUE(r.trace().empty()) << why;
            EXPECT_TRUE(r.roms() == before) << why;
        }
    }
    // An unsigned JCat under --trust.
    ASSERT_EQ(r.tool({"metadata", "remote", "-o", "remote/firmware.xml.gz"}).status, 0);
    std::filesystem::create_directory(r.dir.file("keys"));
    RunResult t = r.kvx({"update", "--metadata", "remote", "--trust", "keys", "--yes", "--no-backup"});
    EXPECT_EQ(t.status, 2);
    EXPECT_NE(t.err.find("no signature of firmware.xml.gz verifies against keys"), std::string::npos) << t.err;
    EXPECT_TRUE(r.roms() == before);
}

TEST(Kvx9306Metadata, MissingCabinetMakesItsHostsOnesThatCannotTakeIt) {
    Remote r;
    ASSERT_TRUE(r.ok);
    const auto before = r.roms();
    std::filesystem::remove(r.dir.file("remote/b1.cab"));
    RunResult u = r.kvx({"--json", "update", "--metadata", "remote", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 1) << u.err;
    json d = json::parse(u.out);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][2]["result"], "not_applicable");
    EXPECT_NE(d["hosts"][2]["reason"].get<std::string>().find("b1.cab"), std::string::npos);
    EXPECT_TRUE(r.rom(2) == before[2]);
    // A cabinet whose bytes are not the ones the metadata gives: the same.
    r.dir.write("remote/b1.cab", r.dir.read("remote/b2.cab"));
    u = r.kvx({"--json", "update", "--metadata", "remote", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 1);
    EXPECT_NE(json::parse(u.out)["hosts"][2]["reason"].get<std::string>().find("is not the one the metadata gives"),
              std::string::npos);
    EXPECT_TRUE(r.rom(2) == before[2]);
}

TEST(Kvx9306Metadata, ApprovedAndBlockedLists) {
    Remote r;
    ASSERT_TRUE(r.ok);
    const auto before = r.roms();
    std::filesystem::create_directories(r.dir.file("conf/approved.d"));
    // Only the 607 payload approved: the 708 cabinet refuses the whole run.
    r.dir.write("conf/approved.d/fleet.conf", "# the 607 release\n" + sha256_of(r.dir, "a2.bin") + "  # a2\n");
    RunResult u = r.kvx({"update", "--metadata", "remote", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find("not approved: remote/b1.cab"), std::string::npos) << u.err;
    EXPECT_TRUE(r.roms() == before);
    // A single image on no list: refused the same.
    u = r.kvx({"update", "b1.bin", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find("not approved: b1.bin"), std::string::npos) << u.err;
    // --approved with the 708 cabinet's own SHA-256: both taken.
    r.dir.write("more.txt", sha256_of(r.dir, "remote/b1.cab") + "\n");
    u = r.kvx({"update", "--metadata", "remote", "--approved", "more.txt", "--yes", "--no-backup", "--dry-run"});
    EXPECT_EQ(u.status, 0) << u.err;
    // Blocked wins over approved.
    r.dir.write("blocked.txt", sha256_of(r.dir, "a2.bin") + "\n");
    u = r.kvx({"update", "--metadata", "remote", "--approved", "more.txt", "--blocked", "blocked.txt", "--yes",
               "--no-backup"});
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find("blocked: remote/a2.cab"), std::string::npos) << u.err;
    EXPECT_TRUE(r.roms() == before);
    // The running image's approval, from the last update's record: the 607
    // hosts run the approved a2, the 708 host runs nothing kvx9306 wrote.
    u = r.kvx({"update", "--metadata", "remote", "--approved", "more.txt", "--yes", "--no-backup"});
    ASSERT_EQ(u.status, 0) << u.err;
    const auto updated = r.roms();
    RunResult l = r.kvx({"--json", "list"});
    ASSERT_EQ(l.status, 0) << l.err;
    json d = json::parse(l.out);
    EXPECT_EQ(d["hosts"][0]["running_image_approved"], true);
    EXPECT_EQ(d["hosts"][2]["running_image_approved"], false);  // approved only by more.txt
    l = r.kvx({"--json", "list", "--approved", "more.txt"});
    EXPECT_EQ(json::parse(l.out)["hosts"][2]["running_image_approved"], true);  // by its cabinet's SHA-256
    // Without any list the question is not asked.
    std::filesystem::rename(r.dir.file("conf"), r.dir.file("conf.off"));
    EXPECT_FALSE(json::parse(r.kvx({"--json", "list"}).out)["hosts"][0].contains("running_image_approved"));
    std::filesystem::rename(r.dir.file("conf.off"), r.dir.file("conf"));
    RunResult m = r.kvx({"metrics", "--blocked", "blocked.txt"});
    EXPECT_NE(m.out.find("kvx9306_running_image_approved{device=\"0000:01:00.0\"} 0\n"), std::string::npos) << m.out;
    // A list folder that cannot be read is not taken for an empty one.
    if (::geteuid() != 0) {
        std::filesystem::permissions(r.dir.file("conf/approved.d"), std::filesystem::perms::none);
        u = r.kvx({"update", "a2.bin", "--yes", "--no-backup"});
        EXPECT_EQ(u.status, 2);
        EXPECT_NE(u.err.find("approved.d: Permission denied"), std::string::npos) << u.err;
        std::filesystem::permissions(r.dir.file("conf/approved.d"), std::filesystem::perms::owner_all);
    }
    // A list line that is no SHA-256 refuses the run, named by file and line.
    r.dir.write("conf/approved.d/bad.conf", "\n\nnot-a-sum\n");
    u = r.kvx({"update", "a2.bin", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.err.find("bad.conf:3: not a SHA-256"), std::string::npos) << u.err;
    EXPECT_TRUE(r.roms() == updated);
}

// Signed metadata and cabinets: jcat-tool checks the signature, --trust
// takes what a trusted certificate signed and refuses a stranger's.
TEST(Kvx9306Metadata, SignedMetadataUnderTrust) {
    const std::string openssl = testsupport::which("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    Remote r;
    ASSERT_TRUE(r.ok);
    for (const char* who : {"signer", "stranger"})
        ASSERT_EQ(testsupport::run(openssl,
                                   {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", std::string(who) + ".key",
                                    "-out", std::string(who) + ".pem", "-subj", std::string("/CN=") + who, "-days", "30",
                                    "-addext", "keyUsage=critical,digitalSignature"},
                                   r.dir.path())
                      .status,
                  0);
    for (const char* d : {"trusted", "others"}) std::filesystem::create_directory(r.dir.file(d));
    r.dir.write("trusted/signer.pem", r.dir.read("signer.pem"));
    r.dir.write("others/stranger.pem", r.dir.read("stranger.pem"));
    // Only the 607 releases, both signed.
    for (const char* c : {"b1", "b2"}) std::filesystem::remove(r.dir.file(std::string("remote/") + c + ".cab"));
    for (const char* c : {"a1", "a2"})
        ASSERT_EQ(r.tool({"cab", std::string(c) + ".bin", "-o", std::string("remote/") + c + ".cab", "--sign-cert",
                          "signer.pem", "--sign-key", "signer.key"})
                      .status,
                  0);
    RunResult m = r.tool({"metadata", "remote", "-o", "remote/firmware.xml.gz", "--sign-cert", "signer.pem",
                          "--sign-key", "signer.key"});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.out.find("(signed)"), std::string::npos) << m.out;
    if (!testsupport::which("jcat-tool").empty()) {
        RunResult v = testsupport::run(testsupport::which("jcat-tool"),
                                       {"verify", "firmware.xml.gz.jcat", "--public-keys", r.dir.file("trusted")},
                                       r.dir.file("remote"));
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_NE(v.out.find("PASSED pkcs7"), std::string::npos) << v.out;
    }
    const auto before = r.roms();
    RunResult no = r.kvx({"update", "--metadata", "remote", "--trust", "others", "--yes", "--no-backup"});
    EXPECT_EQ(no.status, 2);
    EXPECT_NE(no.err.find("no signature of firmware.xml.gz verifies against others"), std::string::npos) << no.err;
    EXPECT_TRUE(r.roms() == before);
    RunResult yes = r.kvx({"--json", "update", "--metadata", "remote", "--trust", "trusted", "--yes", "--no-backup"});
    ASSERT_EQ(yes.status, 0) << yes.out << yes.err;
    json d = json::parse(yes.out);
    EXPECT_EQ(d["hosts"][0]["result"], "updated");
    EXPECT_EQ(d["hosts"][2]["result"], "skipped");  // no release for the 708 host
    EXPECT_EQ(d["hosts"][2]["release"], nullptr);
}

// fwupd itself reads the metadata as a local remote: fwupdtool, without its
// daemon, with its configuration, state and cache in the test's folder.
TEST(Kvx9306Metadata, FwupdtoolSearchesTheLocalRemote) {
    const std::string fwupdtool = testsupport::which("fwupdtool");
    if (fwupdtool.empty()) GTEST_SKIP() << "fwupdtool is not installed";
    Remote r;
    ASSERT_TRUE(r.ok);
    std::filesystem::create_directories(r.dir.file("fw/etc/fwupd/remotes.d"));
    r.dir.write("fw/etc/fwupd/remotes.d/mirror.conf",
                "[fwupd Remote]\nEnabled=true\nTitle=mirror\nKeyring=none\nMetadataURI=file://" +
                    r.dir.file("remote/firmware.xml.gz") + "\n");
    RunResult s = testsupport::run(fwupdtool, {"search", "KVX9306"}, r.dir.path(),
                                   {{"FWUPD_SYSCONFDIR", r.dir.file("fw/etc")},
                                    {"FWUPD_LOCALSTATEDIR", r.dir.file("fw/var")},
                                    {"FWUPD_CACHEDIR", r.dir.file("fw/cache")}});
    if (s.status != 0 && s.out.find("Remote ID") == std::string::npos)
        GTEST_SKIP() << "fwupdtool does not run here: " << s.out << s.err;
    for (const char* v : {"190218_01_02_03", "190218_01_02_04", "210708_70_01_01", "210708_70_02_00"})
        EXPECT_NE(s.out.find(std::string("New version:        ") + v), std::string::npos) << v << "\n" << s.out;
    EXPECT_NE(s.out.find("Remote ID:          mirror"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find(sha256_of(r.dir, "remote/b2.cab")), std::string::npos) << s.out;
}

}  // namespace
