// SPDX-License-Identifier: GPL-2.0-or-later
// Capture only reads: configuration reads and the mailbox's READ_MEMORY
// requests (the flash part's ID, internal registers, the ROM). It sends no
// erase, programming, status-write or write-enable request and leaves the
// part's write protection as it found it, so the machine it reads is the
// same afterwards. Files are written only when every read succeeded.
#include "programs/kvx9306sim/capture.h"
#include "platform/sysfs_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/family.h"
#include "base/host.h"
#include "base/output.h"
#include "lib/hostio/hostio.h"
#include "lib/spirom/spi_models.h"
#include "platform/backends.h"
#include "platform/drivers.h"
#include "platform/platform.h"
#include "base/private_dir.h"
#include "base/run_lock.h"

namespace twin {

namespace {

const char* kProgram = "kvx9306sim";

// The tool's own texts (its failure lines) go to stderr: stdout stays ours.
struct StderrSink : OutputSink {
    void line(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
};

struct Captured {
    uint8_t bus = 0, device = 0, function = 0;
    std::array<uint8_t, 0x40> header{};
    std::string driver;
    bool controller = false;
    uint8_t link_config = 0, link_register = 0, chip_byte = 0;
    std::array<uint8_t, 6> version{};
    uint16_t svid = 0, ssid = 0;
    std::vector<std::pair<uint32_t, uint8_t>> registers;  // the /B registers
    const SpiModel* part = nullptr;
    std::array<uint8_t, 3> flash_id{};
    std::vector<uint8_t> rom;
};

// The sysfs PCI folder, read before the back end starts.
std::string sysfs_dir() { return sysfs_path(); }
std::string devices_dir() { return sysfs_dir() + "/devices"; }

std::string bdf_text(const Captured& c) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x:%02x.%x", c.bus, c.device, c.function);
    return b;
}

std::string hex(unsigned v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*x", digits, v);
    return buf;
}

std::string bytes_text(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02x", i ? " " : "", p[i]);
        s += buf;
    }
    return s;
}

bool fail(const Captured& c, const std::string& what, kvx_status st) {
    std::fprintf(stderr, "%s: capture: %s: %s failed (%d)\n", kProgram, bdf_text(c).c_str(), what.c_str(), st);
    return false;
}

// The controller's state through its mailbox, with the tool's routines.
bool read_controller(Captured& c) {
    KvxHost h{c.bus, c.device, c.function};
    kvx_status st = hostio::read_chip_type(h, &h.family);
    if (st < 0 || !family_facts(h.family)) return fail(c, "reading the chip type", st);
    if ((st = hostio::read_chip_byte(h, &c.chip_byte)) < 0) return fail(c, "reading the chip byte", st);
    if ((st = hostio::read_fw_version(h, c.version)) < 0) return fail(c, "reading the running version", st);
    if ((st = hostio::read_subsystem_ids(h, &c.svid, &c.ssid)) < 0) return fail(c, "reading the sub-IDs", st);
    if ((st = hostio::read_link_register(h, &c.link_register)) < 0) return fail(c, "reading the link byte", st);
    for (uint32_t addr : hostio::display_registers()) {
        if (std::any_of(c.registers.begin(), c.registers.end(), [addr](const auto& r) { return r.first == addr; }))
            continue;  // /B reads EN_ADDR twice; the machine file holds it once
        uint8_t v = 0;
        if ((st = hostio::read_internal_byte(h, addr, &v)) < 0)
            return fail(c, "reading register " + hex(addr, 4), st);
        c.registers.emplace_back(addr, v);
    }
    // Identification only: no SPI_CONTROL and no change of the write protection.
    hostio::FlashPart part;
    st = hostio::identify_flash(h, hostio::FlashControl::none, &part);
    c.part = part.row;
    if (!c.part) {
        std::fprintf(stderr, "%s: capture: %s: the flash part answers no known ID\n", kProgram, bdf_text(c).c_str());
        return false;
    }
    if (st < 0) return fail(c, "reading the flash ID", st);
    c.flash_id = part.id;
    c.rom.assign(part.size(), 0);
    if ((st = hostio::read_rom(h, 0, c.rom, {})) < 0) return fail(c, "reading the ROM", st);
    return true;
}

std::string rom_name(const Captured& c) {
    char b[16];
    std::snprintf(b, sizeof b, "%02x-%02x-%x.rom", c.bus, c.device, c.function);
    return b;
}

std::string machine_text(const std::vector<Captured>& all, const std::string& from) {
    std::string s = "# Captured by kvx9306sim capture from " + from + ".\n";
    for (const Captured& c : all) {
        const auto& b = c.header;
        auto le16 = [&](size_t at) { return unsigned(b[at] | b[at + 1] << 8); };
        s += "\n[pci " + bdf_text(c) + "]\n";
        s += "vendor = " + hex(le16(0), 4) + "\ndevice = " + hex(le16(2), 4) + "\n";
        s += "header_type = " + hex(b[0x0E], 2) + "\nclass = " + hex(unsigned(b[9] | b[10] << 8 | b[11] << 16), 6) +
             "\nrevision = " + hex(b[8], 2) + "\n";
        if (c.controller) {
            s += "subsystem_vendor = " + hex(c.svid, 4) + "\nsubsystem = " + hex(c.ssid, 4) + "\n";
        } else if ((b[0x0E] & 0x7F) == 0) {
            s += "subsystem_vendor = " + hex(le16(0x2C), 4) + "\nsubsystem = " + hex(le16(0x2E), 4) + "\n";
        }
        if (!c.driver.empty()) s += "driver = " + c.driver + "\n";
        if (!c.controller) continue;
        s += "link_status = " + hex(c.link_config, 2) + "\n";
        s += "flash_id = " + bytes_text(c.flash_id.data(), 3) + "\nflash_id_opcode = " + hex(c.part->id_opcode, 2) +
             "\n";
        s += "flash_size = " + std::to_string(c.rom.size()) + "\nrom = " + rom_name(c) + "\n";
        s += "fw_version = " + bytes_text(c.version.data(), 6) + "\nchip_byte = " + hex(c.chip_byte, 2) + "\n";
        char reg[16];
        s += "registers =";
        // The link register only where it differs from the configuration byte.
        if (c.link_register != c.link_config) {
            std::snprintf(reg, sizeof reg, " e241:%02x", c.link_register);
            s += reg;
        }
        for (const auto& [addr, v] : c.registers) {
            std::snprintf(reg, sizeof reg, " %x:%02x", addr, v);
            s += reg;
        }
        s += "\n";
    }
    return s;
}

bool write_file(const std::string& path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wbx");  // never over an existing file
    bool ok = f && std::fwrite(data, 1, size, f) == size;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "%s: capture: cannot write %s: %s\n", kProgram, path.c_str(), std::strerror(errno));
    return ok;
}

}  // namespace

int capture_main(const std::string& dir, const std::vector<std::string>& device_args) {
    std::vector<std::array<unsigned, 3>> wanted;
    for (const std::string& device : device_args) {
        unsigned b = 0, d = 0, f = 0;
        int end = 0;
        if (std::sscanf(device.c_str(), "%2x:%2x.%1x%n", &b, &d, &f, &end) != 3 ||
            static_cast<size_t>(end) != device.size() || d > 0x1F || f > 7) {
            std::fprintf(stderr, "%s: capture: --device wants BB:DD.F (hexadecimal), got '%s'\n", kProgram,
                         device.c_str());
            return 2;
        }
        wanted.push_back({b, d, f});
    }
    struct stat st {};
    if (::stat((dir + "/machine.ini").c_str(), &st) == 0) {
        std::fprintf(stderr, "%s: capture: %s/machine.ini exists; capture into a new folder\n", kProgram, dir.c_str());
        return 2;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: capture: cannot create %s: %s\n", kProgram, dir.c_str(), std::strerror(errno));
        return 2;
    }
    // Root writes the files: not through another user's link, nor into a
    // folder whose owner could put one in its place.
    if (std::string why; placed_dir_check(dir, why) != OwnedDir::usable) {
        std::fprintf(stderr, "%s: capture: %s\n", kProgram, why.c_str());
        return 2;
    }

    const std::string devices = devices_dir();
    std::vector<Captured> all;
    DIR* d = ::opendir(devices.c_str());
    if (!d) {
        std::fprintf(stderr, "%s: capture: cannot list %s: %s\n", kProgram, devices.c_str(), std::strerror(errno));
        return 1;
    }
    while (const dirent* e = ::readdir(d)) {
        unsigned dom = 0, b = 0, dv = 0, fn = 0;
        int n = 0;
        if (std::sscanf(e->d_name, "%4x:%2x:%2x.%1x%n", &dom, &b, &dv, &fn, &n) != 4 || e->d_name[n] != '\0' ||
            dom != 0 || dv > 0x1F || fn > 7)
            continue;
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), std::array<unsigned, 3>{b, dv, fn}) == wanted.end())
            continue;
        Captured c;
        c.bus = static_cast<uint8_t>(b), c.device = static_cast<uint8_t>(dv), c.function = static_cast<uint8_t>(fn);
        (void)read_bound_driver(sysfs_dir(), e->d_name, &c.driver);  // none or unreadable: no key
        all.push_back(c);
    }
    ::closedir(d);
    std::sort(all.begin(), all.end(), [](const Captured& x, const Captured& y) {
        return std::array{x.bus, x.device, x.function} < std::array{y.bus, y.device, y.function};
    });
    // Every function asked for must be there.
    for (const auto& w : wanted) {
        bool found = false;
        for (const Captured& c : all) found = found || std::array<unsigned, 3>{c.bus, c.device, c.function} == w;
        if (!found) {
            std::fprintf(stderr, "%s: capture: no function %02x:%02x.%x under %s\n", kProgram, w[0], w[1], w[2],
                         devices_dir().c_str());
            return 1;
        }
    }
    if (all.empty()) {
        std::fprintf(stderr, "%s: capture: no function under %s\n", kProgram, devices_dir().c_str());
        return 1;
    }

    // One run at a time drives the machine's mailboxes: the lock of
    // KVX9306FWDL on the real back ends (capture never reads KVX_SIM).
    RunLockResult lock = run_lock_take(run_lock_place_real());
    if (lock.status != RunLockStatus::TAKEN) {
        std::fprintf(stderr, "%s: capture: %s\n", kProgram, lock.message.c_str());
        return 2;
    }
    const PlatformOps* ops = backend_sysfs_start(kProgram);
    if (!ops) return 1;
    platform_install(ops);
    StderrSink sink;
    out_install(&sink);

    bool ok = true;
    for (Captured& c : all) {
        const KvxHost fn{c.bus, c.device, c.function};
        c.header = hostio::read_config_header(fn);
        const uint16_t vendor = static_cast<uint16_t>(c.header[0] | c.header[1] << 8);
        const uint16_t id = static_cast<uint16_t>(c.header[2] | c.header[3] << 8);
        c.controller = vendor == KVX_VENDOR_ID && device_type_of(id) != DEVICE_TYPE_UNSUPPORTED;
        if (vendor == 0xFFFF) {
            std::fprintf(stderr, "%s: capture: %s: its configuration space cannot be read\n", kProgram,
                         bdf_text(c).c_str());
            ok = false;
            break;
        }
        if (!c.controller) continue;
        c.link_config = hostio::read_link_byte(fn);
        if (!read_controller(c)) {
            ok = false;
            break;
        }
    }
    out_install(nullptr);
    platform_finish();
    if (!ok) return 1;

    for (const Captured& c : all)
        if (c.controller && !write_file(dir + "/" + rom_name(c), c.rom.data(), c.rom.size())) return 1;
    std::string text = machine_text(all, devices);
    if (!write_file(dir + "/machine.ini", text.data(), text.size())) return 1;
    for (const Captured& c : all) {
        if (c.controller)
            std::printf("%s: controller, %s %s, %zu KB ROM in %s\n", bdf_text(c).c_str(), c.part->vendor,
                        c.part->model, c.rom.size() / 1024, rom_name(c).c_str());
        else
            std::printf("%s: %04x:%04x\n", bdf_text(c).c_str(), unsigned(c.header[0] | c.header[1] << 8),
                        unsigned(c.header[2] | c.header[3] << 8));
    }
    std::printf("captured %zu function(s) into %s/machine.ini\n", all.size(), dir.c_str());
    if (std::none_of(all.begin(), all.end(), [](const Captured& c) { return c.controller; }))
        std::fprintf(stderr,
                     "%s: capture: no supported controller (vendor 0x1e4c, device 0x6070-0x6072, 0x7080 or 0x708c) "
                     "among them: the machine file holds the other functions only\n",
                     kProgram);
    return 0;
}

}  // namespace twin
