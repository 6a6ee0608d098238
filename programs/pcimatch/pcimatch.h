// SPDX-License-Identifier: GPL-2.0-or-later
// pcimatch: lists the PCI functions with a given device/vendor ID pair and
// checks their sub-system and sub-vendor IDs.
#pragma once
#include <array>
#include <cstdint>

using U8 = uint8_t;
using U16 = uint16_t;
using U32 = uint32_t;

struct PCINODE {
    U16 busno;
    U8 devno;
    U8 fxno;
};

constexpr int CARD_LIST_SIZE = 8;
// Exit status when the back end cannot start: 1 to 8 count the functions
// found, so 2 would read as "two found".
constexpr int PCIMATCH_START_FAILED = 255;
constexpr U16 PCI_BUS_LIMIT = 15;  // buses 0 to 14 are scanned

struct PcimatchState {
    std::array<PCINODE, CARD_LIST_SIZE> CardList{};
    U16 prod_id = 0;
    U16 ven_id = 0;
    U16 ss_id = 0;
    U16 sv_id = 0;
    bool check = false;
};
extern PcimatchState g_pcimatch;
void pcimatch_reset();

void outpd(U16 portAddr, U32 data);
U32 inpd(U16 portAddr);
U8 readPCIConfByte(U16 BusNo, U8 DevFxNo, U8 RegNo);
U32 readPCIConfDword(U16 BusNo, U8 DevFxNo, U8 RegNo);
U8 findPCIDevice(U16 DevId, U16 VenId, U16& BusNo, U8& DevNo, U8& FxNo);
U8 FindAllPciDevices(U16 pid, U16 vid);

void mov_cur(int16_t x_cnt, int16_t y_cnt, U8 pgno);
void put_ch(U8 ch, U8 pgno, U8 attrb, U8 cnt);
void put_str(const char* s, U8 attrb);
void prnt_OK();
void prnt_ERR();
void showLogo();
void showUsage();

// Reads an argument the way "%x" does, into 16 bits; 0 when it holds no number.
U16 read_hex16(const char* text);

// The program after the platform has started; returns the exit status.
int pcimatch_main(int argc, char** argv);
