// SPDX-License-Identifier: GPL-2.0-or-later
// Every text the tool prints, and the events of a run, go through one
// process-wide sink. KVX9306FWDL's console sink writes the texts to stdout
// exactly as printf would and ignores the events; another front end
// installs its own sink and gets both.
#pragma once
#include <cstdint>
#include <string_view>

#include "base/host.h"
#include "base/status.h"

// The steps of the work on a host, as a sink is told them.
enum class Step : uint8_t { erase, program, verify, protect, reset, read };
const char* step_name(Step step);  // "erase", "program", ...

struct OutputSink {
    virtual ~OutputSink() = default;
    // A piece of console text, formatted; it need not be a whole line.
    virtual void line(std::string_view text) = 0;
    // The host loop starts on row `index` (from 0).
    virtual void host_started(int32_t index, const KvxHost& host) { (void)index, (void)host; }
    // A step of the work on the current host.
    virtual void step(Step step) { (void)step; }
    // Bytes of the current step's work done so far, of `total`.
    virtual void progress(uint32_t done, uint32_t total) { (void)done, (void)total; }
    // The host loop is done with row `index`; `status` is what the command
    // holds for that host (0 for success).
    virtual void verdict(int32_t index, const KvxHost& host, kvx_status status) {
        (void)index, (void)host, (void)status;
    }
};

// Writes texts to stdout, nothing else.
struct ConsoleSink : OutputSink {
    void line(std::string_view text) override;
};

// The one place where console text reaches stdout.
void console_write(std::string_view text);

// Installs `sink` for the rest of the run (nullptr: the console sink again).
// The sink must outlive its use.
void out_install(OutputSink* sink);
OutputSink& out_sink();

// printf-style text to the sink.
void out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline void out_step(Step step) { out_sink().step(step); }
inline void out_progress(uint32_t done, uint32_t total) { out_sink().progress(done, total); }
