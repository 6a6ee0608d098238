// /V /C, /C, /A and /F through linux-sysfs against a mounted sysfs twin:
// the same output, status, ROM and dump files and requests as in-process.
#include "tests/e2e/twin_case.h"

namespace {

using twincase::Case;

std::string image(uint8_t family, uint32_t pad_to, uint8_t seed = 1) {
    return twincase::image(family, 0x1000, pad_to, seed);
}

std::string host(const std::string& bdf, const std::string& device, const std::string& id, const std::string& size,
                 const std::string& extra = "") {
    return "[pci " + bdf + "]\nvendor = 0x1e4c\ndevice = " + device + "\nflash_id = " + id +
           "\nflash_size = " + size + "\nrom = ctl.rom\n" + extra;
}

const std::string k64K = "c2 20 10";   // a 64 KB part
const std::string k128K = "c2 20 11";  // a 128 KB part

std::string corrupted(std::string rom, size_t at) {
    rom[at] = static_cast<char>(rom[at] ^ 0x01);
    return rom;
}

class TwinRom : public testing::TestWithParam<Case> {};

TEST_P(TwinRom, SameAsInProcess) { twincase::expect_same(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, TwinRom,
    testing::Values(
        Case{"V_C_valid_image_on_a_64K_part", host("03:00.0", "0x6070", k64K, "64K"),
             {{"ctl.rom", image(0, 0x10000)}}, {"/V", "/C"}, 0},
        Case{"C_corrupted_image_on_a_64K_part", host("03:00.0", "0x6070", k64K, "64K"),
             {{"ctl.rom", corrupted(image(0, 0x10000), testsupport::layout_of({}).body_at + 5)}}, {"/C"}, 255},
        Case{"A_raw_dump_of_a_64K_part", host("03:00.0", "0x6070", k64K, "64K", "fw_version = 19 02 18 01 02 03\n"),
             {{"ctl.rom", image(0, 0x10000, 3)}}, {"/A"}, 0},
        Case{"F_blank_a_128K_part", host("02:00.0", "0x7080", k128K, "128K"),
             {{"ctl.rom", image(1, 0x20000)}}, {"/F"}, 0}),
    [](const testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
