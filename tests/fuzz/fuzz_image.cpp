// SPDX-License-Identifier: GPL-2.0-or-later
// The firmware image checks of /U, kvx9306 and kvx9306img, and the
// customisation of an image that passes them.
#include <cstdlib>
#include <vector>

#include "lib/image/customize.h"
#include "lib/image/fw_image.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet();
    // A copy of exactly the input's length, so any read past it is caught.
    std::vector<uint8_t> image(data, data + size);
    const auto n = static_cast<uint32_t>(size);
    uint8_t type = 0;
    uint8_t version[6];
    const kvx_status checked = interctl_check_fw_image(image.data(), n, &type);
    (void)interctl_get_version_from_file(image.data(), n, version, &type);
    FwImageInfo info;
    (void)fw_image_examine(image.data(), n, &info);
    char text[64];
    fw_printable(image.data(), n < 32 ? n : 32, text);
    if (checked != KVXT_SUCCESS || type != DEVICE_TYPE_607) return 0;
    // A sound 607-family image: customise it with both IDs set.
    CfgIdEntry ids[2] = {{"SVID", {0xCC, 0x02}, 0xE260, 0x1E4C, 1}, {"SSID", {0xCC, 0x02}, 0xE262, 0x9306, 1}};
    if (custom_image_fit(image.data(), n, 2) != CustomFit::ok) return 0;
    std::vector<uint8_t> out(CUSTOM_IMAGE_SIZE);
    CustomSums sums{};
    custom_build_image(image.data(), ids, out.data(), &sums);
    if (custom_write_length(out.data(), n) > CUSTOM_IMAGE_SIZE) std::abort();
    return 0;
}
