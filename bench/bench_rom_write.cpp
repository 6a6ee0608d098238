// SPDX-License-Identifier: GPL-2.0-or-later
// What writing the simulated flash through to its ROM file costs, by the
// way it is written: the changes of a whole 64 KB update with its second
// copy on a 128 KB part (two 64 KB erases, then 8,192 programming steps of
// 8 bytes after each), applied
//   - in memory only, with one write of the whole part at the end (how the
//     machine kept its ROMs before they were written through),
//   - with one pwrite of the changed bytes per step,
//   - through the machine's own ROM file code: a copy per step into a
//     shared mapping of the file (MAP_SHARED).
// The file lives in the system's temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/rom_file.h"

namespace {

constexpr uint32_t kPart = 128 * 1024;
constexpr uint32_t kImage = 64 * 1024;
constexpr uint32_t kStep = 8;

std::string rom_path() {
    static std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bench_rom_write.XXXXXX";
        std::string dir = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
        return dir + "/flash.rom";
    }();
    return path;
}

// The update's changes in order: call erase(from, n) and program(from, n).
template <class Erase, class Program>
void update_pattern(Erase erase, Program program) {
    for (uint32_t section = 0; section < kPart; section += kImage) {
        erase(section, kImage);
        for (uint32_t at = section; at < section + kImage; at += kStep) program(at, kStep);
    }
}

uint8_t image_byte(uint32_t at) { return static_cast<uint8_t>(at * 7 + 3); }

void BM_InMemoryThenWholeWrite(benchmark::State& state) {
    std::vector<uint8_t> cells(kPart, 0);
    for (auto _ : state) {
        update_pattern([&](uint32_t from, uint32_t n) { std::memset(&cells[from], 0xFF, n); },
                       [&](uint32_t from, uint32_t n) {
                           for (uint32_t i = 0; i < n; ++i) cells[from + i] &= image_byte(from + i);
                       });
        int fd = ::open(rom_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, cells.data(), cells.size()) != static_cast<ssize_t>(cells.size()))
            state.SkipWithError("cannot write the ROM file");
        if (fd >= 0) ::close(fd);
    }
}

// A blank part's file of kPart bytes; -1 when it cannot be made.
int blank_file() {
    ::unlink(rom_path().c_str());
    int fd = ::open(rom_path().c_str(), O_RDWR | O_CREAT, 0644);
    if (fd >= 0 && ::ftruncate(fd, kPart) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

void BM_PwriteEachStep(benchmark::State& state) {
    int fd = blank_file();
    if (fd < 0) {
        state.SkipWithError("cannot create the ROM file");
        return;
    }
    std::vector<uint8_t> cells(kPart, 0xFF);
    bool ok = true;
    auto put = [&](uint32_t from, uint32_t n) {
        ok = ::pwrite(fd, &cells[from], n, from) == static_cast<ssize_t>(n) && ok;
    };
    for (auto _ : state) {
        update_pattern(
            [&](uint32_t from, uint32_t n) {
                std::memset(&cells[from], 0xFF, n);
                put(from, n);
            },
            [&](uint32_t from, uint32_t n) {
                for (uint32_t i = 0; i < n; ++i) cells[from + i] &= image_byte(from + i);
                put(from, n);
            });
    }
    ::close(fd);
    if (!ok) state.SkipWithError("a pwrite failed");
}

void BM_SharedMapping(benchmark::State& state) {
    int fd = blank_file();
    if (fd >= 0) ::close(fd);
    sim::RomFile rom;
    std::vector<uint8_t> cells;
    std::string error;
    if (fd < 0 || !rom.load(rom_path(), kPart, cells, error)) {
        state.SkipWithError(fd < 0 ? "cannot create the ROM file" : error.c_str());
        return;
    }
    for (auto _ : state) {
        update_pattern(
            [&](uint32_t from, uint32_t n) {
                std::memset(&cells[from], 0xFF, n);
                rom.write(cells, from, n);
            },
            [&](uint32_t from, uint32_t n) {
                for (uint32_t i = 0; i < n; ++i) cells[from + i] &= image_byte(from + i);
                rom.write(cells, from, n);
            });
        benchmark::ClobberMemory();
    }
    if (rom.unwritable()) state.SkipWithError(rom.problem().c_str());
}

BENCHMARK(BM_InMemoryThenWholeWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PwriteEachStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedMapping)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
