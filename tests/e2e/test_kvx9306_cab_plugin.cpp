// SPDX-License-Identifier: GPL-2.0-or-later
// kvx9306's cabinet code is a plugin beside the program (lib/kvx9306/
// cabinet.so next to bin/): loaded only when a cabinet is involved, found
// relative to the program itself, and when it is missing or not this
// build's, the run says which file and stops before touching a device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/fw_machine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunResult;
constexpr uint32_t K = 1024;

fwmachine::Ctl one_controller() {
    fwmachine::Ctl c;
    c.device = 0x6070;
    c.flash_id = "c2 20 11";
    c.flash_size = 128 * K;
    return c;
}

struct Rig : fwmachine::Bench {
    Rig() : Bench({one_controller()}) {
        testsupport::ImageRecipe s;
        s.code_size = 0x3000;
        dir.write("fw.bin", fwmachine::bytes(testsupport::make_image(s)));
    }
    bool make_cab() const {
        return testsupport::run("kvx9306img", {"cab", "fw.bin", "-o", "fw.cab"}, dir.path()).status == 0;
    }
    RunResult run(const std::string& program, const std::vector<std::string>& args,
                  std::map<std::string, std::string> env = {}) const {
        env["KVX_PARTS_DIR"] = dir.file("none");
        env["KVX_STATE_DIR"] = dir.file("state");
        return run_program(program, args, env);
    }
    // A copy of kvx9306 in DIR/NAME/bin, with or without the plugin beside it.
    std::string copy_program(const std::string& name) const {
        fs::create_directories(dir.file(name + "/bin"));
        const std::string to = dir.file(name + "/bin/kvx9306");
        fs::copy_file(testsupport::bin("kvx9306"), to);
        return to;
    }
};

std::string built_plugin() { return std::string(KVX_BIN_DIR) + "/../lib/kvx9306/cabinet.so"; }

// LD_DEBUG=libs names every shared object the dynamic loader looks up.
TEST(Kvx9306CabPlugin, CabinetLibrariesAreLoadedOnlyForACabinet) {
    Rig rig;
    ASSERT_TRUE(rig.make_cab());
    RunResult list = rig.run("kvx9306", {"list"}, {{"LD_DEBUG", "libs"}});
    ASSERT_EQ(list.status, 0) << list.out << list.err;
    for (const char* lib : {"libgcab", "libjcat", "libxml2", "libglib", "libgio", "cabinet.so"})
        EXPECT_EQ(list.err.find(lib), std::string::npos) << lib << " loaded by list:\n" << list.err;
    RunResult verify = rig.run("kvx9306", {"verify", "fw.cab"}, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(verify.status, 1) << verify.out << verify.err;  // a blank ROM differs from the image
    for (const char* lib : {"lib/kvx9306/cabinet.so", "libgcab", "libjcat", "libxml2"})
        EXPECT_NE(verify.err.find(lib), std::string::npos) << lib << " not loaded by verify:\n" << verify.err;
}

// The plugin is looked for beside the program's real file: a copy of the
// program with a copy of the plugin works, a link to the program finds the
// plugin of the program it points to.
TEST(Kvx9306CabPlugin, FoundBesideTheProgram) {
    Rig rig;
    ASSERT_TRUE(rig.make_cab());
    const std::string program = rig.copy_program("copy");
    fs::create_directories(rig.dir.file("copy/lib/kvx9306"));
    fs::copy_file(built_plugin(), rig.dir.file("copy/lib/kvx9306/cabinet.so"));
    RunResult u = rig.run(program, {"update", "fw.cab", "--yes", "--no-backup"});
    EXPECT_EQ(u.status, 0) << u.out << u.err;
    fs::create_directories(rig.dir.file("links"));
    fs::create_symlink(program, rig.dir.file("links/kvx9306"));
    RunResult v = rig.run(rig.dir.file("links/kvx9306"), {"verify", "fw.cab"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Without a usable plugin a cabinet is refused with a usage status naming
// the file and the remedy, the ROM is not touched, and every command without
// a cabinet still works.
TEST(Kvx9306CabPlugin, MissingOrForeignPluginIsNamed) {
    Rig rig;
    ASSERT_TRUE(rig.make_cab());
    struct Case {
        const char* what;
        const char* plugin;  // the file put where the plugin belongs, or null
        std::string says;
    } cases[] = {
        {"no plugin", nullptr, "which is missing"},
        {"not a shared object", "#!/bin/sh\n", "cannot be loaded"},
    };
    const std::string blank = rig.rom(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("t") + std::to_string(&c - cases);
        const std::string program = rig.copy_program(name);
        const std::string where = fs::weakly_canonical(rig.dir.file(name)).string() + "/lib/kvx9306/cabinet.so";
        if (c.plugin != nullptr) {
            fs::create_directories(rig.dir.file(name + "/lib/kvx9306"));
            rig.dir.write(name + "/lib/kvx9306/cabinet.so", c.plugin);
        }
        for (const char* command : {"update", "verify"}) {
            std::vector<std::string> args{command, "fw.cab"};
            if (std::string(command) == "update") args.insert(args.end(), {"--yes", "--no-backup"});
            RunResult r = rig.run(program, args);
            EXPECT_EQ(r.status, 2) << command << r.out << r.err;
            EXPECT_NE(r.err.find("fw.cab: a firmware cabinet; "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(where), std::string::npos) << where << "\n" << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("reinstall kvx9306"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("kvx9306-cabinet"), std::string::npos) << r.err;
        }
        EXPECT_TRUE(rig.rom(0) == blank);
        // Plain images and read-only commands need no plugin.
        EXPECT_EQ(rig.run(program, {"list"}).status, 0);
        RunResult plain = rig.run(program, {"update", "fw.bin", "--yes", "--no-backup"});
        EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
        rig.set_rom(0, blank);
    }
}

}  // namespace

namespace {

// kvx9306img links no cabinet library: its cabinet commands are run by
// kvx9306img-cabinet beside it (lib/kvx9306/), found by the program's real
// file; without it they end with status 2 naming the package to install,
// write nothing, and every other command works.
TEST(Kvx9306CabPlugin, Kvx9306imgRunsItsCabinetProgramOrNamesThePackage) {
    Rig rig;
    ASSERT_TRUE(rig.make_cab());
    RunResult info = rig.run("kvx9306img", {"info", "fw.cab"}, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("fw.cab"), std::string::npos) << info.out;
    RunResult plain = rig.run("kvx9306img", {"info", "fw.bin"}, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(plain.status, 0) << plain.err;
    for (const char* lib : {"libgcab", "libjcat", "libxml2", "libglib"})
        EXPECT_EQ(plain.err.find(lib), std::string::npos) << lib << " loaded by info of an image:\n" << plain.err;

    fs::create_directories(rig.dir.file("alone/bin"));
    const std::string alone = rig.dir.file("alone/bin/kvx9306img");
    fs::copy_file(testsupport::bin("kvx9306img"), alone);
    const std::string where = fs::weakly_canonical(rig.dir.file("alone")).string() + "/lib/kvx9306/kvx9306img-cabinet";
    for (const auto& args : std::vector<std::vector<std::string>>{{"cab", "fw.bin", "-o", "new.cab"}, {"info", "fw.cab"}}) {
        SCOPED_TRACE(args[0]);
        RunResult r = rig.run(alone, args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(where + ", which is missing; install the package kvx9306-cabinet"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(rig.dir.exists("new.cab"));
    EXPECT_EQ(rig.run(alone, {"info", "fw.bin"}).status, 0);
    // With a copy of the cabinet program beside it, the copy works.
    fs::create_directories(rig.dir.file("alone/lib/kvx9306"));
    fs::copy_file(std::string(KVX_BIN_DIR) + "/../lib/kvx9306/kvx9306img-cabinet",
                  rig.dir.file("alone/lib/kvx9306/kvx9306img-cabinet"));
    RunResult cab = rig.run(alone, {"cab", "fw.bin", "-o", "new.cab"});
    EXPECT_EQ(cab.status, 0) << cab.err;
    EXPECT_TRUE(rig.dir.exists("new.cab"));
}

}  // namespace
