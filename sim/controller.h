// SPDX-License-Identifier: GPL-2.0-or-later
// One simulated controller: its configuration space with the mailbox,
// its internal memory spaces, the SPI engine and the NOR flash part
// behind it. An explicit state machine driven by configuration reads and
// writes; time comes from the machine's virtual clock.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sim/clock.h"
#include "sim/machine_file.h"

namespace sim {

struct ControllerState;

// Appends one trace line (`n` bytes of `line`, as snprintf counted them) to
// a trace file opened for appending.
void trace_write(std::FILE* trace, const char* line, int n);

class Controller {
public:
    // Told once, with the reason, when a change of the flash cannot reach the ROM file.
    using UnsavedNotice = std::function<void(const std::string& problem)>;

    // `trace` may be null; lines are appended to it as requests are carried out.
    Controller(const FunctionConfig& config, Timeline& clock, std::FILE* trace, UnsavedNotice unsaved = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Loads the ROM file (created filled with 0xFF when missing, unless
    // `create_missing` is false: then the part is blank in memory only) and
    // boots. From here on every change of the flash is written through to the file.
    bool start(std::string& error, bool create_missing = true);

    // A configuration access at byte offset `offset` of `size` bytes (1, 2 or 4),
    // never crossing a dword.
    uint32_t config_read(uint8_t offset, unsigned size);
    void config_write(uint8_t offset, unsigned size, uint32_t value);

    // End of run: when the run changed the flash, writes it whole once more
    // (the file may have been replaced meanwhile). False, with `error`, when
    // a change of this run did not reach the file.
    bool finish(std::string& error);

private:
    std::unique_ptr<ControllerState> s_;
};

}  // namespace sim
