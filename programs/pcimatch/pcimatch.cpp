// SPDX-License-Identifier: GPL-2.0-or-later
#include "programs/pcimatch/pcimatch.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "programs/pcimatch/screen.h"

PcimatchState g_pcimatch;

void pcimatch_reset() { g_pcimatch = PcimatchState{}; }

namespace {

constexpr U8 REG_ID = 0x00;
constexpr U8 REG_HEADER_TYPE = 0x0E;
constexpr U8 REG_SUBSYSTEM = 0x2C;
constexpr U8 HEADER_MULTI_FUNCTION = 0x80;
constexpr U32 CONFIG_ENABLE = 0x80000000u;

// Console output goes through the screen so that it keeps its order with
// the direct writes; each print goes out at once.
void print(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> buf(static_cast<size_t>(n < 0 ? 0 : n) + 1, '\0');
    std::vsnprintf(buf.data(), buf.size(), fmt, ap2);
    va_end(ap2);
    screen_print(buf.data());
}

bool multi_function(U16 bus, U8 dev) {
    return (readPCIConfByte(bus, static_cast<U8>(dev << 3), REG_HEADER_TYPE) & HEADER_MULTI_FUNCTION) != 0;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void outpd(U16 portAddr, U32 data) { plat_out32(portAddr, data); }

U32 inpd(U16 portAddr) { return plat_in32(portAddr); }

static U32 config_address(U16 BusNo, U8 DevFxNo, U8 RegNo) {
    return CONFIG_ENABLE | U32(BusNo) << 16 | U32(DevFxNo) << 8 | (RegNo & 0xFCu);
}

U8 readPCIConfByte(U16 BusNo, U8 DevFxNo, U8 RegNo) {
    outpd(PORT_CONFIG_ADDRESS, config_address(BusNo, DevFxNo, RegNo));
    return plat_in8(static_cast<U16>(PORT_CONFIG_DATA + (RegNo & 3)));
}

U32 readPCIConfDword(U16 BusNo, U8 DevFxNo, U8 RegNo) {
    outpd(PORT_CONFIG_ADDRESS, config_address(BusNo, DevFxNo, RegNo));
    return inpd(PORT_CONFIG_DATA);
}

U8 findPCIDevice(U16 DevId, U16 VenId, U16& BusNo, U8& DevNo, U8& FxNo) {
    const U32 sought = U32(DevId) << 16 | VenId;
    U8 dev = DevNo;
    for (U16 bus = BusNo; bus < PCI_BUS_LIMIT; ++bus, dev = 0) {
        for (; dev < 32; ++dev) {
            U8 fx = FxNo;
            FxNo = 0;
            if (fx > 7) continue;  // no such function: it would address the next device
            const bool chkfx = fx != 0 || multi_function(bus, dev);
            do {
                const U32 id = readPCIConfDword(bus, static_cast<U8>(dev * 8 + fx), REG_ID);
                if (id == 0xFFFFFFFFu) break;  // the first absent function ends the device
                if (id == sought) {
                    BusNo = bus;
                    DevNo = dev;
                    FxNo = fx;
                    return 1;
                }
                ++fx;
            } while (chkfx && fx <= 7);
        }
    }
    return 0;
}

U8 FindAllPciDevices(U16 pid, U16 vid) {
    U16 bus = 0;
    U8 dev = 0;
    U8 fx = 0;
    U8 count = 0;
    while (count < CARD_LIST_SIZE) {
        if (!findPCIDevice(pid, vid, bus, dev, fx)) break;
        g_pcimatch.CardList[count] = PCINODE{bus, dev, fx};
        ++count;
        if (multi_function(bus, dev) && fx < 7) {
            ++fx;
        } else {
            fx = 0;
            if (++dev == 32) {
                dev = 0;
                ++bus;
            }
        }
    }
    return count;
}

void mov_cur(int16_t x_cnt, int16_t y_cnt, U8 pgno) {
    U8 row = 0;
    U8 col = 0;
    screen_get_cursor(pgno, row, col);
    screen_set_cursor(pgno, static_cast<U8>(row + y_cnt), static_cast<U8>(col + x_cnt));
}

void put_ch(U8 ch, U8 pgno, U8 attrb, U8 cnt) { screen_write_char(ch, pgno, attrb, cnt); }

void put_str(const char* s, U8 attrb) {
    const size_t len = std::strlen(s);
    for (size_t i = 0; i < len; ++i) {
        put_ch(static_cast<U8>(s[i]), 0, attrb, 1);
        mov_cur(1, 0, 0);
    }
    print("\n");
    // The next text starts in the normal colour.
    put_ch(' ', 0, ATTR_NORMAL, 1);
}

void prnt_OK() {
    print("\t");
    put_str("-- OK --", ATTR_GREEN);
}

void prnt_ERR() {
    print("\t");
    put_str("-- FAILed!! --", ATTR_RED);
}

void showLogo() {
    print("\nPCI Config. Register Utilities, Version 0.0.3\n");
    print("   --Check PCI device's sVID and sSID\n");
    print("  (Built 051007)\n");
}

void showUsage() {
    print("\ncommand pid vid [ssid svid]\n");
    print("  pid :\tproduct id.\n");
    print("  vid :\tvendor id.\n");
    print("  ssid:\tsubsystem id.\n");
    print("  svid:\tsubvendor id.\n\n");
    print(" Search all PCI devices with specified pid and vid. If no\n");
    print(" ssid/svid specified, will list all devices with matching\n");
    print(" pid and vid. If specified, will check against these ids'.\n");
}

// Blanks, an optional sign, an optional 0x or 0X, then hex digits; the value
// is taken modulo 2^16 as a 16-bit variable receives it.
U16 read_hex16(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_digit(p[2]) >= 0) p += 2;
    U16 value = 0;
    for (int d; (d = hex_digit(*p)) >= 0; ++p) value = static_cast<U16>(value * 16u + static_cast<unsigned>(d));
    return negative ? static_cast<U16>(0u - value) : value;
}

int pcimatch_main(int argc, char** argv) {
    pcimatch_reset();
    PcimatchState& st = g_pcimatch;
    if (argc != 3 && argc != 5) {
        showLogo();
        showUsage();
        return 1;
    }
    st.prod_id = read_hex16(argv[1]);
    st.ven_id = read_hex16(argv[2]);
    if (argc == 5) {
        st.ss_id = read_hex16(argv[3]);
        st.sv_id = read_hex16(argv[4]);
        st.check = true;
    }
    put_str("....Searching PCI bus", ATTR_GREEN);
    const U8 found = FindAllPciDevices(st.prod_id, st.ven_id);
    if (found == 0) {
        put_str("ERROR!! -->Device not found....", ATTR_RED);
        print("\n");
        return 1;
    }
    print("        %x device(s) found.\n\n", unsigned{found});
    if (st.check) put_str("....Checking subVendor ID and subSysID", ATTR_GREEN);
    for (U8 k = 0; k < found; ++k) {
        const PCINODE& node = st.CardList[k];
        print("[%x] Bus#=%x, Dev#=%x, Fx#=%x\n", unsigned{k} + 1u, unsigned{node.busno}, unsigned{node.devno},
              unsigned{node.fxno});
        const U32 sub = readPCIConfDword(node.busno, static_cast<U8>(node.devno * 8 + node.fxno), REG_SUBSYSTEM);
        const U16 svid = static_cast<U16>(sub & 0xFFFFu);
        const U16 ssid = static_cast<U16>(sub >> 16);
        print("    pid=%x, vid=%x, ssid=%x, svid=%x  ", unsigned{st.prod_id}, unsigned{st.ven_id}, unsigned{ssid},
              unsigned{svid});
        if (st.check) {
            if (ssid == st.ss_id && svid == st.sv_id) prnt_OK();
            else prnt_ERR();
        }
        print("\n");
    }
    return found;
}
