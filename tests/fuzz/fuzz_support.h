// SPDX-License-Identifier: GPL-2.0-or-later
// What the fuzz targets share: the input as a file for readers that take a
// path, and a sink that swallows the console text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A path naming a file that holds exactly `data` (an anonymous memory file,
// rewritten on each call), for readers that open a path.
const std::string& as_file(const uint8_t* data, size_t size);

// A fresh folder of this process under /dev/shm (else /tmp), for readers of
// folders; and mkdir -p.
std::string scratch_folder();
bool make_folder(const std::string& path);

// Sends the console text of the code under test nowhere.
void quiet();

}  // namespace fuzz
