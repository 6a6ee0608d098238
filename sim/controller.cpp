// Placeholder controller: configuration space only, no mailbox yet.
#include "sim/controller.h"

#include <array>

namespace sim {

struct ControllerState {
    FunctionConfig config;
    SimClock* clock;
    std::FILE* trace;
    std::array<uint8_t, 256> space{};
};

Controller::Controller(const FunctionConfig& config, SimClock& clock, std::FILE* trace)
    : s_(std::make_unique<ControllerState>()) {
    s_->config = config;
    s_->clock = &clock;
    s_->trace = trace;
}

Controller::~Controller() = default;

bool Controller::start(std::string&) {
    auto& sp = s_->space;
    const FunctionConfig& c = s_->config;
    sp[0] = uint8_t(c.vendor), sp[1] = uint8_t(c.vendor >> 8);
    sp[2] = uint8_t(c.device_id), sp[3] = uint8_t(c.device_id >> 8);
    sp[0x0E] = c.header_type;
    sp[0x2C] = uint8_t(c.subsystem_vendor), sp[0x2D] = uint8_t(c.subsystem_vendor >> 8);
    sp[0x2E] = uint8_t(c.subsystem), sp[0x2F] = uint8_t(c.subsystem >> 8);
    sp[0x92] = c.controller.link_status;
    return true;
}

uint32_t Controller::config_read(uint8_t offset, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(s_->space[uint8_t(offset + i)]) << (8 * i);
    return v;
}

void Controller::config_write(uint8_t, unsigned, uint32_t) {}

bool Controller::finish(std::string&) { return true; }

}  // namespace sim
