// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "programs/KVX9306FWDL/options.h"

namespace {

// Reads every option of a command line into "letter[=arg]" words; ends with
// "#N", the index of the first argument not read as options.
std::string read_all(std::vector<std::string> args) {
    args.insert(args.begin(), "KVX9306FWDL");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    OptionReader r;
    r.argc = static_cast<int>(args.size());
    r.argv = argv.data();
    std::string out;
    for (char c; (c = option_next(r)) != 0;) {
        out += c;
        if (r.optarg) out += "=" + std::string(r.optarg);
        out += ' ';
        if (c == '?' || c == ':') break;
    }
    return out + "#" + std::to_string(r.index);
}

struct OptionCase {
    std::vector<std::string> args;
    std::string expected;
};

class OptionReading : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionReading, LettersArgumentsAndEnd) {
    EXPECT_EQ(read_all(GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, OptionReading,
    testing::Values(
        OptionCase{{}, "#1"},
        OptionCase{{"/D"}, "D #2"},
        OptionCase{{"-d"}, "d #2"},
        // several options in one argument, with or without further switch characters
        OptionCase{{"/DV"}, "D V #2"}, OptionCase{{"/D/V"}, "D V #2"}, OptionCase{{"-d-v"}, "d v #2"},
        OptionCase{{"/d-v"}, "d v #2"},
        // an argument letter takes the rest of its own argument, or the whole next one
        OptionCase{{"/Ufw.bin"}, "U=fw.bin #2"}, OptionCase{{"/U", "fw.bin"}, "U=fw.bin #3"},
        OptionCase{{"/U", "/D"}, "U=/D #3"}, OptionCase{{"/P3:0:0"}, "P=3:0:0 #2"},
        OptionCase{{"/L2", "/V"}, "L=2 V #3"}, OptionCase{{"/VL", "2"}, "V L=2 #3"},
        // unknown letters and a missing argument
        OptionCase{{"/?"}, "? #2"}, OptionCase{{"/H"}, "? #2"}, OptionCase{{"/D:"}, "D ? #2"},
        OptionCase{{"/U"}, ": #2"}, OptionCase{{"/D", "/p"}, "D : #3"},
        // where option reading ends
        OptionCase{{"fw.bin", "/D"}, "#1"}, OptionCase{{"/D", "x", "/V"}, "D #2"},
        OptionCase{{"/D", "-", "/V"}, "D #2"}, OptionCase{{"/D", "/", "/V"}, "D #2"},
        OptionCase{{"/D", "--", "/V"}, "D #3"}, OptionCase{{"/D", "/-", "/V"}, "D #3"},
        // white space where the next option is looked for is skipped
        OptionCase{{"/D V"}, "D V #2"}, OptionCase{{"/ \tD"}, "D #2"}));

struct HexCase {
    const char* text;
    int32_t value;
};

class HexReading : public testing::TestWithParam<HexCase> {};

TEST_P(HexReading, ClampedToSigned32) { EXPECT_EQ(parse_hex_clamped(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(
    Rules, HexReading,
    testing::Values(HexCase{"10", 16}, HexCase{"A", 10}, HexCase{"a", 10}, HexCase{"0x3", 3}, HexCase{"0X1f", 31},
                    HexCase{"  +7", 7}, HexCase{"-5", -5}, HexCase{"\t-0x10", -16}, HexCase{"", 0},
                    HexCase{"zz", 0}, HexCase{"0x", 0}, HexCase{"0xg", 0}, HexCase{"12g4", 0x12},
                    HexCase{"7fffffff", INT32_MAX}, HexCase{"80000000", INT32_MAX},
                    HexCase{"ffffffffffff", INT32_MAX}, HexCase{"-80000000", INT32_MIN},
                    HexCase{"-80000001", INT32_MIN}, HexCase{"-fffffffffffff", INT32_MIN}));

}  // namespace
