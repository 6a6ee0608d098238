// SPDX-License-Identifier: GPL-2.0-or-later
// Image files, for every program: one reader bounded by what any ROM can
// hold (a FIFO or /dev/zero never fills the memory), one writer through a
// temporary file renamed into place (a symbolic link or another file of
// that name is replaced, never written through, and a failure leaves no
// partial file).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/rom_layout.h"

enum class ImageRead : uint8_t {
    ok,
    cannot_open,  // missing, not permitted, a directory: `error` holds the errno
    too_long,     // more than IMAGE_FILE_MAX bytes
    read_failed,  // the read itself failed: `error` holds the errno
};

struct ImageFile {
    ImageRead result = ImageRead::ok;
    int error = 0;               // errno of cannot_open and read_failed
    std::string why;             // "NAME: reason", for a message; empty on ok
    std::vector<uint8_t> bytes;  // the whole file on ok
};

// Reads the whole of `name` (a regular file, a FIFO, /dev/stdin), refusing
// more than IMAGE_FILE_MAX bytes.
ImageFile image_file_read(const std::string& name);

// The same on a descriptor already open (its reading position onwards);
// `name` only names it in `why`.
ImageFile image_fd_read(int fd, const std::string& name);

// Writes `data` as `name` through a temporary file in the same folder,
// renamed over `name` (mode 0666 less the umask). false with `why`.
bool image_file_write(const std::string& name, std::span<const uint8_t> data, std::string* why);
