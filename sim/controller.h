// One simulated controller: its configuration space with the mailbox,
// its internal memory spaces, the SPI engine and the NOR flash part
// behind it. An explicit state machine driven by configuration reads and
// writes; time comes from the machine's virtual clock.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/clock.h"
#include "sim/machine_file.h"

namespace sim {

struct ControllerState;

class Controller {
public:
    // `trace` may be null; lines are appended to it as requests are carried out.
    Controller(const FunctionConfig& config, SimClock& clock, std::FILE* trace);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Loads the ROM file (created filled with 0xFF when missing) and boots.
    bool start(std::string& error);

    // A configuration access at byte offset `offset` of `size` bytes (1, 2 or 4),
    // never crossing a dword.
    uint32_t config_read(uint8_t offset, unsigned size);
    void config_write(uint8_t offset, unsigned size, uint32_t value);

    // End of run: writes the ROM back when the run changed it.
    bool finish(std::string& error);

private:
    std::unique_ptr<ControllerState> s_;
};

}  // namespace sim
