// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/fuzz/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/output.h"

namespace fuzz {

const std::string& as_file(const uint8_t* data, size_t size) {
    static int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    return path;
}

std::string scratch_folder() {
    std::string tmpl = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/kvxfuzz.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
}

bool make_folder(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return !ec;
}

namespace {
struct NullSink : OutputSink {
    void line(std::string_view) override {}
};
}  // namespace

void quiet() {
    static NullSink sink;
    out_install(&sink);
}

}  // namespace fuzz
