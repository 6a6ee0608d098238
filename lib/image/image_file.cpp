// SPDX-License-Identifier: GPL-2.0-or-later
#include "lib/image/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fifo_open.h"
#include "base/temp_files.h"

namespace {

ImageFile failed(ImageRead result, int error, const std::string& why) {
    ImageFile f;
    f.result = result;
    f.error = error;
    f.why = why;
    return f;
}

}  // namespace

ImageFile image_file_read(const std::string& name) {
    int fd = open_fifo_bounded(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failed(ImageRead::cannot_open, errno,
                      name + ": " + (errno == ETIMEDOUT ? FIFO_TIMEOUT_TEXT : std::strerror(errno)));
    ImageFile f = image_fd_read(fd, name);
    ::close(fd);
    return f;
}

ImageFile image_fd_read(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        return failed(ImageRead::cannot_open, EISDIR, name + ": " + std::strerror(EISDIR));
    ImageFile f;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(ImageRead::read_failed, errno, name + ": " + std::strerror(errno));
        if (n == 0) break;
        if (f.bytes.size() + static_cast<size_t>(n) > IMAGE_FILE_MAX)
            return failed(ImageRead::too_long, 0,
                          name + ": longer than " + std::to_string(IMAGE_FILE_MAX) + " bytes, more than any ROM holds");
        f.bytes.insert(f.bytes.end(), buf, buf + n);
    }
    return f;
}

bool image_file_write(const std::string& name, std::span<const uint8_t> bytes, std::string* why) {
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    // The temporary file lives in the target's folder, so the rename stays
    // on one file system.
    size_t slash = name.find_last_of('/');
    std::string tmp = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "." +
                      name.substr(slash == std::string::npos ? 0 : slash + 1) + ".tmpXXXXXX";
    std::vector<char> path(tmp.begin(), tmp.end());
    path.push_back('\0');
    int fd = temp_file_make(path.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = name + ": " + std::strerror(errno);
        return false;
    }
    // A signal that ends the run removes it.
    const TempFileNoted noted(path.data(), TempFileNoted::AlreadyNoted{});
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, static_cast<mode_t>(0666 & ~mask));
    size_t done = 0;
    while (done < size) {
        ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *why = name + ": " + std::strerror(w < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(path.data());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || std::rename(path.data(), name.c_str()) != 0) {
        *why = name + ": " + std::strerror(errno);
        ::unlink(path.data());
        return false;
    }
    return true;
}
