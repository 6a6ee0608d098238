// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/output.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

ConsoleSink g_console;
OutputSink* g_sink = &g_console;

}  // namespace

// Each text reaches stdout as it is printed, on a terminal and on a pipe
// alike, as on the console the tool was made for: "update host[1]
// firmware....." shows while the ROM is written, and a log taken through a
// pipe holds every line up to the moment a run is killed.
void console_write(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void ConsoleSink::line(std::string_view text) { console_write(text); }

void out_install(OutputSink* sink) { g_sink = sink != nullptr ? sink : &g_console; }

OutputSink& out_sink() { return *g_sink; }

const char* step_name(Step step) {
    switch (step) {
        case Step::erase: return "erase";
        case Step::program: return "program";
        case Step::verify: return "verify";
        case Step::protect: return "protect";
        case Step::reset: return "reset";
        case Step::read: return "read";
    }
    return "";
}

void out_printf(const char* format, ...) {
    char small[512];
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(again);
        g_sink->line(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    big.resize(static_cast<size_t>(n));
    g_sink->line(big);
}
