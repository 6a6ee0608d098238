#include "fwtool/companion/device.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwtool/companion/progress.h"
#include "fwtool/core/family.h"
#include "fwtool/core/output.h"
#include "fwtool/interctl/internal.h"
#include "fwtool/interctl/mailbox.h"
#include "fwtool/pci/pci_config.h"
#include "fwtool/spirom/update.h"
#include "platform/platform.h"

namespace companion {

namespace {

constexpr uint32_t kLinkStatusReg = 0x92;
constexpr uint32_t kReadStep = 0x1000;  // ROM bytes per progress report

// The routines' texts to the log, their steps and progress to the active bar.
struct CompanionSink : OutputSink {
    int log_fd = -1;
    void line(std::string_view text) override {
        size_t done = 0;
        while (log_fd >= 0 && done < text.size()) {
            ssize_t n = ::write(log_fd, text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    void step(const char* name) override { progress_step(name); }
    void progress(uint32_t done, uint32_t total) override { progress_bytes(done, total); }
};
CompanionSink g_sink;

}  // namespace

std::string device_name(uint8_t bus, uint8_t device, uint8_t function) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0000:%02x:%02x.%x", bus, device, function);
    return buf;
}

const char* family_name(uint8_t family) { return family == 0 ? "607" : family == 1 ? "708" : "unsupported"; }

std::optional<Target> probe_target(uint8_t bus, uint8_t device, uint8_t function, uint32_t* id_dword) {
    uint32_t id = pci_read_config_dword(bus, device, function, 0);
    if (id_dword) *id_dword = id;
    if ((id & 0xFFFF) != KVX_VENDOR_ID) return std::nullopt;
    uint16_t device_id = static_cast<uint16_t>(id >> 16);
    uint8_t family = device_type_of(device_id);
    if (family == DEVICE_TYPE_UNSUPPORTED) return std::nullopt;
    return Target{bus, device, function, device_id, family};
}

std::vector<Target> scan_targets() {
    std::vector<Target> found;
    for (uint32_t b = 0; b < 256; ++b)
        for (uint32_t d = 0; d < 32; ++d)
            for (uint32_t f = 0; f < 8; ++f)
                if (auto t = probe_target(static_cast<uint8_t>(b), static_cast<uint8_t>(d), static_cast<uint8_t>(f),
                                          nullptr))
                    found.push_back(*t);
    return found;
}

uint8_t read_link_byte(const Target& t) { return pci_read_config_byte(t.bus, t.device, t.function, kLinkStatusReg); }

kvx_status read_fw_version(const Target& t, std::array<uint8_t, 6>& version) {
    return interctl_get_fw_version(t.host(), version.data());
}

kvx_status read_subsystem_ids(const Target& t, uint16_t* svid, uint16_t* ssid) {
    uint8_t v[2] = {}, s[2] = {};
    const FamilyFacts* f = family_facts(t.family);
    if (f == nullptr) return KVXT_INVALID_PARAMETER;
    kvx_status st = interctl_read_bytes(t.host(), f->svid_addr, 2, v);
    if (st < 0) return st;
    st = interctl_read_bytes(t.host(), f->ssid_addr, 2, s);
    if (st < 0) return st;
    *svid = static_cast<uint16_t>(v[0] | v[1] << 8);
    *ssid = static_cast<uint16_t>(s[0] | s[1] << 8);
    return KVXT_SUCCESS;
}

kvx_status read_chip_byte(const Target& t, uint8_t* byte) {
    const FamilyFacts* f = family_facts(t.family);
    if (f == nullptr) return KVXT_INVALID_PARAMETER;
    return interctl_read_internal(t.host(), 4, f->chiptype_addr, 1, byte);
}

std::optional<FlashPart> identify_flash(const Target& t) {
    // The preparation's control requests, but not its write-protection change.
    const KvxHost h = t.host();
    (void)interctl_send_command(h, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x80, 0);
    const SpiModel* row = interctl_spirom_identify(h);
    if (row == nullptr) return std::nullopt;
    FlashPart part;
    part.row = row;
    if (interctl_read_memory(h, SPACE_SPI_ID, 3, row->id_arg, row->id_opcode, 0, part.id.data()) < 0)
        part.id = {row->id[0], row->id[1], row->id[2]};
    if (row->id[0] == 0xC2 && row->id[1] == 0x22 && (row->id[2] == 0x10 || row->id[2] == 0x11))
        (void)interctl_send_command(h, CMD_SPI_CONTROL, SPACE_SPI_ROM, 1, 0, 0x20, 0);
    return part;
}

kvx_status read_rom(const Target& t, uint32_t offset, std::span<uint8_t> out, const Progress& progress) {
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (uint32_t done = 0; done < total;) {
        uint32_t n = total - done < kReadStep ? total - done : kReadStep;
        kvx_status st = interctl_read_rom(t.host(), offset + done, n, out.data() + done);
        if (st < 0) return st;
        done += n;
        if (progress) progress(done, total);
    }
    return KVXT_SUCCESS;
}

kvx_status write_image(const Target& t, std::span<const uint8_t> image) {
    const KvxHost h = t.host();
    const SpiModel* part = interctl_spirom_init(h);
    if (part == nullptr) return KVXT_UNMATCH;
    return update_firmware(h, part, image.data(), static_cast<uint32_t>(image.size()), t.family);
}

std::optional<std::string> bound_driver(const Target& t) {
    const PlatformOps* ops = platform_current();
    if (ops == nullptr || std::strcmp(ops->name, "linux-sysfs") != 0) return std::nullopt;
    const char* root = std::getenv("KVX_SYSFS_PATH");
    std::string link = std::string(root && *root ? root : "/sys/bus/pci") + "/devices/" + device_name(t) + "/driver";
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    std::string path(target, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void install_routine_sink(int log_fd) {
    g_sink.log_fd = log_fd;
    out_install(&g_sink);
}

}  // namespace companion
