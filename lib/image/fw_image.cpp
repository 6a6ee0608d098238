// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/fw_image.h"

#include <cstdio>
#include <cstring>

#include "base/family.h"
#include "base/log.h"
#include "base/output.h"
#include "lib/image/crc.h"

namespace {


uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The first failure wins; later ones are still recorded in the values.
void fail(FwImageInfo* info, FwCheck check) {
    if (info->failed == FwCheck::none) info->failed = check;
}

void truncated(FwImageInfo* info, FwField field) {
    if (info->failed == FwCheck::none) {
        info->failed = FwCheck::truncated;
        info->truncated_field = field;
    }
}

}  // namespace

void fw_printable(const uint8_t* bytes, uint32_t n, char* out) {
    for (uint32_t i = 0; i < n; ++i) out[i] = (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
    out[n] = '\0';
}

kvx_status fw_image_examine(const uint8_t* image, uint32_t size, FwImageInfo* info) {
    *info = FwImageInfo{};
    if (size < CFG_SIGNATURE_OFFSET + 10) {
        truncated(info, FwField::cfg_signature);
        return KVXT_UNMATCH;
    }
    const uint8_t* sig = image + CFG_SIGNATURE_OFFSET;
    const FamilyFacts* family = nullptr;
    for (const FamilyFacts& f : kFamilies)
        if (std::memcmp(sig, f.cfg_signature, 10) == 0) family = &f;
    if (family == nullptr) {
        fail(info, FwCheck::cfg_signature);
        return KVXT_UNMATCH;
    }
    info->fw_type = family->device_type;

    // 64-bit positions: cfg_len and a 32-bit code_len can point anywhere.
    const uint64_t L = static_cast<uint64_t>(image[4]) | (static_cast<uint64_t>(image[5]) << 8);
    info->cfg_len = static_cast<uint32_t>(L);
    info->has_cfg_len = true;

    if (L + 1 > size) {
        truncated(info, FwField::cfg_sum);
        return KVXT_UNMATCH;
    }
    info->has_cfg_sum = true;
    info->cfg_sum_calc = sum8(image, info->cfg_len);
    info->cfg_sum_stored = image[L];
    if (info->cfg_sum_calc != info->cfg_sum_stored) fail(info, FwCheck::cfg_sum);

    if (L + 5 > size) {
        truncated(info, FwField::cfg_crc);
        return KVXT_UNMATCH;
    }
    info->has_cfg_crc = true;
    info->cfg_crc_calc = crc32_calc(image, info->cfg_len);
    info->cfg_crc_stored = get32(image + L + 1);
    if (info->cfg_crc_calc != info->cfg_crc_stored) fail(info, FwCheck::cfg_crc);

    const bool long_code_len = family->code_len_size == 4;
    const uint64_t B = L + 5 + family->code_len_size;
    if (B > size) {
        truncated(info, FwField::code_len);
        return KVXT_UNMATCH;
    }
    const uint8_t* cl = image + L + 5;
    const uint64_t N =
        long_code_len ? get32(cl) : (static_cast<uint64_t>(cl[0]) | (static_cast<uint64_t>(cl[1]) << 8));
    info->has_code_len = true;
    info->code_len = static_cast<uint32_t>(N);
    info->body_at = static_cast<uint32_t>(B);

    if (B + N + 8 > size) {
        truncated(info, FwField::fw_signature);
        return KVXT_UNMATCH;
    }
    info->has_fw_signature = true;
    std::memcpy(info->fw_signature, image + B + N, 8);
    if (std::memcmp(info->fw_signature, family->fw_signature, 8) != 0) fail(info, FwCheck::fw_signature);

    const uint8_t* body = image + B;
    if (B + N + 9 > size) {
        truncated(info, FwField::code_sum);
        return KVXT_UNMATCH;
    }
    info->has_code_sum = true;
    info->code_sum_calc = sum8(body, info->code_len);
    info->code_sum_stored = image[B + N + 8];
    if (info->code_sum_calc != info->code_sum_stored) fail(info, FwCheck::code_sum);

    if (B + N + 13 > size) {
        truncated(info, FwField::code_crc);
        return KVXT_UNMATCH;
    }
    info->has_code_crc = true;
    info->code_crc_calc = crc32_calc(body, info->code_len);
    info->code_crc_stored = get32(image + B + N + 9);
    if (info->code_crc_calc != info->code_crc_stored) fail(info, FwCheck::code_crc);

    // A code body shorter than 0x86 bytes leaves the version in what follows it.
    if (B + FW_VERSION_OFFSET + 6 <= size) {
        info->has_version = true;
        std::memcpy(info->version, image + B + FW_VERSION_OFFSET, 6);
    }
    return info->failed == FwCheck::none ? KVXT_SUCCESS : KVXT_UNMATCH;
}

namespace {

// The lines of the validation, in the order its steps would print them.
kvx_status report_checks(const uint8_t* image, const FwImageInfo& info) {
    const bool verbose = log_level() != 0;

    // Too short to hold the configuration signature: no signature matched.
    if (info.failed == FwCheck::truncated && info.truncated_field == FwField::cfg_signature) {
        out_printf("\n config signature invalid");
        return KVXT_UNMATCH;
    }
    if (verbose) {
        char shown[7];
        fw_printable(image + CFG_SIGNATURE_OFFSET, 6, shown);
        // One line for each family whose signature the bytes are not.
        for (int family = 0; family < 2; ++family) {
            if (info.fw_type == family) continue;
            out_printf("\n config signature [%c%c%c%c%c%c] invalid, CFG_SIGNATURE_OFFSET=%d \n", shown[0], shown[1],
                       shown[2], shown[3], shown[4], shown[5], static_cast<int>(CFG_SIGNATURE_OFFSET));
        }
    }
    if (info.failed == FwCheck::cfg_signature) {
        out_printf("\n config signature invalid");
        return KVXT_UNMATCH;
    }
    auto is_truncated_at = [&](FwField f) { return info.failed == FwCheck::truncated && info.truncated_field == f; };

    if (is_truncated_at(FwField::cfg_sum)) {
        out_printf("%s", FW_TRUNCATED_LINE);
        return KVXT_UNMATCH;
    }
    if (info.failed == FwCheck::cfg_sum) {
        out_printf("\n checksum failed %x %x\n", info.cfg_sum_calc, info.cfg_sum_stored);
        return KVXT_UNMATCH;
    }
    if (is_truncated_at(FwField::cfg_crc)) {
        out_printf("%s", FW_TRUNCATED_LINE);
        return KVXT_UNMATCH;
    }
    if (verbose) out_printf("tcrc %08x %08x\n", info.cfg_crc_calc, info.cfg_crc_stored);
    if (info.failed == FwCheck::cfg_crc) {
        out_printf("\n check crc failed %08x %08x\n", info.cfg_crc_calc, info.cfg_crc_stored);
        return KVXT_UNMATCH;
    }
    if (is_truncated_at(FwField::code_len) || is_truncated_at(FwField::fw_signature)) {
        out_printf("%s", FW_TRUNCATED_LINE);
        return KVXT_UNMATCH;
    }
    char fw_sig[9];
    fw_printable(info.fw_signature, 8, fw_sig);
    if (info.failed == FwCheck::fw_signature) {
        out_printf("\n  firmware signature [%s] invalid \n", fw_sig);
        return KVXT_UNMATCH;
    }
    if (verbose) {
        out_printf("\n  firmware signature [%s] , length = %d \n", fw_sig,
                   static_cast<int>(info.cfg_len + 7 + info.code_len));
    }
    if (is_truncated_at(FwField::code_sum)) {
        out_printf("%s", FW_TRUNCATED_LINE);
        return KVXT_UNMATCH;
    }
    if (verbose) out_printf("ccs %x %x\n", info.code_sum_calc, info.code_sum_stored);
    if (info.failed == FwCheck::code_sum) return KVXT_UNMATCH;
    if (is_truncated_at(FwField::code_crc)) {
        out_printf("%s", FW_TRUNCATED_LINE);
        return KVXT_UNMATCH;
    }
    if (verbose) out_printf("ccrc %08x %08x\n", info.code_crc_calc, info.code_crc_stored);
    if (info.failed == FwCheck::code_crc) return KVXT_UNMATCH;
    return KVXT_SUCCESS;
}

}  // namespace

kvx_status interctl_check_fw_image(const uint8_t* image, uint32_t size, uint8_t* fw_type) {
    FwImageInfo info;
    fw_image_examine(image, size, &info);
    *fw_type = info.fw_type;
    return report_checks(image, info);
}

kvx_status interctl_get_version_from_file(const uint8_t* image, uint32_t size, uint8_t* version, uint8_t* fw_type) {
    FwImageInfo info;
    fw_image_examine(image, size, &info);
    *fw_type = info.fw_type;
    kvx_status st = report_checks(image, info);
    if (st < 0) return st;
    if (!info.has_version) {
        out_printf("%s", FW_TRUNCATED_LINE);
        return KVXT_UNMATCH;
    }
    std::memcpy(version, info.version, 6);
    return KVXT_SUCCESS;
}
