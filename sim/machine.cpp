// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/machine.h"


namespace sim {

Machine::~Machine() {
    if (trace_) std::fclose(trace_);
}

bool Machine::load(const std::string& path, const std::string& trace_path, std::string& error) {
    if (!parse_machine_file(path, config_, error)) return false;
    if (!trace_path.empty()) {
        trace_ = std::fopen(trace_path.c_str(), "a");
        if (!trace_) {
            error = trace_path + ": cannot open the trace file for appending";
            return false;
        }
    }
    functions_.clear();
    functions_.reserve(config_.functions.size());
    index_.fill(0);
    for (const FunctionConfig& fc : config_.functions) {
        Function f;
        f.config = fc;
        auto put16 = [&](size_t off, uint16_t v) {
            f.space[off] = static_cast<uint8_t>(v);
            f.space[off + 1] = static_cast<uint8_t>(v >> 8);
        };
        put16(0x00, fc.vendor);
        put16(0x02, fc.device_id);
        f.space[0x08] = fc.revision;
        put16(0x09, static_cast<uint16_t>(fc.class_code));
        f.space[0x0B] = static_cast<uint8_t>(fc.class_code >> 16);
        f.space[0x0E] = fc.header_type;
        put16(0x2C, fc.subsystem_vendor);
        put16(0x2E, fc.subsystem);
        functions_.push_back(std::move(f));
        index_[(uint32_t(fc.bus) << 8) | (uint32_t(fc.device) << 3) | fc.function] =
            static_cast<uint32_t>(functions_.size());
    }
    for (Function& f : functions_) {
        if (!f.config.is_controller) continue;
        Function* self = &f;  // functions_ keeps its size from here on
        f.controller = std::make_unique<Controller>(f.config, timeline_, trace_, [this, self](const std::string& problem) {
            {
                std::lock_guard<std::mutex> lock(problems_mu_);
                if (self->unsaved.empty()) self->unsaved = problem;
            }
            unsaved_ = true;
            std::fprintf(stderr, "%s%ssimulated machine: %s: the run goes on in memory and ends with exit status 2\n",
                         program_.c_str(), program_.empty() ? "" : ": ", problem.c_str());
        });
        if (!f.controller->start(error, !look_only_)) {
            error = config_.path + ":" + std::to_string(f.config.line) + ": " + error;
            return false;
        }
    }
    return true;
}

std::string Machine::unsaved_problem(int bus, int device, int function) const {
    std::lock_guard<std::mutex> lock(problems_mu_);
    for (const Function& f : functions_) {
        if (f.unsaved.empty()) continue;
        if (bus < 0 || (f.config.bus == bus && f.config.device == device && f.config.function == function))
            return f.unsaved;
    }
    return {};
}

Machine::Function* Machine::addressed() {
    const uint32_t a = address();
    if (!(a & 0x80000000u)) return nullptr;
    uint32_t i = index_[(a >> 8) & 0xFFFF];
    return i ? &functions_[static_cast<size_t>(i - 1)] : nullptr;
}

uint32_t Machine::data_read(uint16_t port, unsigned size) {
    uint32_t lane = port - PORT_DATA;
    Function* f = addressed();
    uint32_t all_ones = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    if (!f || lane + size > 4) return all_ones;
    uint8_t offset = static_cast<uint8_t>((address() & 0xFC) + lane);
    if (f->controller) return f->controller->config_read(offset, size);
    uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= uint32_t(f->space[offset + i]) << (8 * i);
    return v;
}

void Machine::data_write(uint16_t port, unsigned size, uint32_t value) {
    uint32_t lane = port - PORT_DATA;
    Function* f = addressed();
    if (!f || lane + size > 4 || !f->controller) return;  // plain functions are read-only here
    f->controller->config_write(static_cast<uint8_t>((address() & 0xFC) + lane), size, value);
}

static bool is_data_port(uint16_t port) { return port >= 0xCFC && port <= 0xCFF; }

void Machine::use_real_time() { timeline_.use_real_time(); }

// Each port access costs its slot on the shared bus, or, on the real
// clock, nothing but the count.
void Machine::tick() { timeline_.access(); }

void Machine::out32(uint16_t port, uint32_t value) {
    tick();
    if (port == PORT_ADDRESS) address() = value;
    else if (is_data_port(port)) data_write(port, 4, value);
}

void Machine::out8(uint16_t port, uint8_t value) {
    tick();
    if (is_data_port(port)) data_write(port, 1, value);
}

void Machine::out16(uint16_t port, uint16_t value) {
    tick();
    if (is_data_port(port)) data_write(port, 2, value);
}

uint8_t Machine::in8(uint16_t port) {
    tick();
    return is_data_port(port) ? static_cast<uint8_t>(data_read(port, 1)) : 0xFF;
}

uint16_t Machine::in16(uint16_t port) {
    tick();
    return is_data_port(port) ? static_cast<uint16_t>(data_read(port, 2)) : 0xFFFF;
}

uint32_t Machine::in32(uint16_t port) {
    tick();
    if (port == PORT_ADDRESS) return address();
    return is_data_port(port) ? data_read(port, 4) : 0xFFFFFFFFu;
}

bool Machine::finish(std::string& error) {
    bool ok = true;
    for (Function& f : functions_)
        if (f.controller && !f.controller->finish(error)) ok = false;
    if (trace_) {
        const SimClock c = timeline_.snapshot();
        char line[96];
        const int n = std::snprintf(line, sizeof line, "stats ports=%llu requests=%llu vtime_us=%llu\n",
                                    static_cast<unsigned long long>(c.ports),
                                    static_cast<unsigned long long>(c.requests),
                                    static_cast<unsigned long long>(timeline_.run_ns() / 1000u));
        trace_write(trace_, line, n);
        std::fclose(trace_);
        trace_ = nullptr;
    }
    return ok;
}

}  // namespace sim
