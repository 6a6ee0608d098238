// SPDX-License-Identifier: GPL-2.0-or-later
// What --jobs asks for and what the back end allows. Apart from the worker
// pool (parallel.h) so that it stands on the platform seam alone.
#pragma once
#include <optional>
#include <string>

namespace companion {

// What --jobs asks for: nothing (the back end's default), or N >= 1.
// Returns the number of hosts worked on at once (0: all of them), and in
// `note` a line for stderr when the back end allows fewer than asked.
unsigned jobs_for_backend(std::optional<unsigned> asked, std::string* note);

// Parses the value of --jobs: a whole number from 1. False for anything else.
bool parse_jobs(const std::string& text, unsigned* jobs);

}  // namespace companion
