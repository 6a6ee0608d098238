// SPDX-License-Identifier: GPL-2.0-or-later
// The file behind a simulated flash part. It is the flash: every change
// reaches it as it happens, copied into a shared mapping of the file, so
// however the process ends the file holds what the part held (the kernel
// holds the mapped pages), and it is always exactly the part's size. A run
// that changes nothing never writes it. (A mapping costs a copy per step;
// a pwrite per step doubled a whole update's run time: bench_rom_write.)
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class RomFile {
public:
    RomFile() = default;
    ~RomFile();
    RomFile(const RomFile&) = delete;
    RomFile& operator=(const RomFile&) = delete;

    // Reads the file into `cells` (`size` bytes). A missing file is created
    // filled with 0xFF; when it cannot be created, or the file cannot be
    // opened for writing, the part still starts and the first change says
    // so (unwritable()). False, with `error`, for a file that is not a
    // regular file, cannot be read or has the wrong size.
    // With `create_missing` false a missing file stays missing (the part is
    // blank, and unwritable() from its first change).
    bool load(const std::string& path, uint32_t size, std::vector<uint8_t>& cells, std::string& error,
              bool create_missing = true);

    // Writes `n` bytes of `cells` from `from` (no wrap) where the file holds
    // them. False when the file cannot take them; the first such failure
    // fills problem() and later calls write nothing.
    bool write(const std::vector<uint8_t>& cells, uint64_t from, uint64_t n);

    // Writes the whole part with pwrite, which reports what a mapping cannot
    // (a file another program replaced or shortened, a failing disk).
    bool write_whole(const std::vector<uint8_t>& cells);

    // A change that did not reach the file.
    bool unwritable() const { return lost_; }
    // Why: "ROM file PATH cannot be written (REASON)".
    const std::string& problem() const { return problem_; }

private:
    void fail(int err);

    std::string path_;
    int fd_ = -1;
    int open_errno_ = 0;  // why fd_ is -1
    uint8_t* map_ = nullptr;
    uint64_t size_ = 0;
    bool lost_ = false;
    std::string problem_;
};

}  // namespace sim
