// SPDX-License-Identifier: GPL-2.0-or-later
// Reading and writing image files safely: reads bounded by what any ROM can
// hold (a FIFO or /dev/zero never fills the memory), writes through a
// temporary file renamed into place (a symbolic link or another file of
// that name is replaced, never written through, and a failure leaves no
// partial file).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest ROM of the flash part table (255 4 KB blocks): no longer
// image can be written anywhere.
constexpr size_t IMAGE_FILE_MAX = 0xFF * 4096;

// Reads the whole of `name` (a regular file, a FIFO, /dev/stdin) into
// `out`, refusing more than `limit` bytes. false with `why` ("NAME: reason",
// the system's reason for a directory or a file that cannot be opened or read).
bool image_file_read(const std::string& name, size_t limit, std::vector<uint8_t>* out, std::string* why);

// The same on a descriptor already open (its reading position onwards);
// `name` only names it in `why`.
bool image_fd_read(int fd, const std::string& name, size_t limit, std::vector<uint8_t>* out, std::string* why);

// Writes `size` bytes as `name` through a temporary file in the same folder,
// renamed over `name` (mode 0666 less the umask). false with `why`.
bool image_file_write(const std::string& name, const uint8_t* data, size_t size, std::string* why);
