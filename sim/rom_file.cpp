// SPDX-License-Identifier: GPL-2.0-or-later
#include "sim/rom_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/temp_files.h"

namespace sim {

namespace {

bool write_all_at(int fd, const uint8_t* p, uint64_t n, uint64_t at, int* err) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, static_cast<size_t>(n), static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *err = w < 0 ? errno : ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<uint64_t>(w);
        at += static_cast<uint64_t>(w);
    }
    return true;
}

// A blank part's file, put in place whole: written beside it, then renamed,
// so the name never shows a file of another size. A signal that ends the
// run meanwhile removes the temporary file (the programs' ending hooks).
int create_blank(const std::string& path, const std::vector<uint8_t>& cells) {
    std::string tmp = path + ".new.XXXXXX";
    int fd = temp_file_make(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    const TempFileNoted noted(tmp.c_str(), TempFileNoted::AlreadyNoted{});
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int err = 0;
    bool ok = true;
    if (::fchmod(fd, 0666 & ~mask) != 0) {
        ok = false;
        err = errno;
    }
    ok = ok && write_all_at(fd, cells.data(), cells.size(), 0, &err);
    if (::close(fd) != 0 && ok) ok = false, err = errno;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
    if (!ok) ::unlink(tmp.c_str());
    return ok ? 0 : err;
}

}  // namespace

RomFile::~RomFile() {
    if (map_) ::munmap(map_, size_);
    if (fd_ >= 0) ::close(fd_);
}

bool RomFile::load(const std::string& path, uint32_t size, std::vector<uint8_t>& cells, std::string& error,
                   bool create_missing) {
    path_ = path;
    size_ = size;
    cells.assign(size, 0xFF);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "ROM file " + path + ": " + std::strerror(errno);
            return false;
        }
        open_errno_ = create_missing ? create_blank(path, cells) : ENOENT;
        if (open_errno_ != 0) return true;  // the part starts blank; its first change says why it is not kept
    } else if (!S_ISREG(st.st_mode)) {
        error = "ROM file " + path + " is not a regular file";
        return false;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    int rfd = fd_;
    if (fd_ < 0) {
        open_errno_ = errno;
        rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) {
            error = "ROM file " + path + ": " + std::strerror(errno);
            return false;
        }
    }
    bool ok = ::fstat(rfd, &st) == 0;
    if (ok && uint64_t(st.st_size) == size) {
        uint64_t got = 0;
        while (ok && got < size) {
            ssize_t r = ::pread(rfd, cells.data() + got, size - got, static_cast<off_t>(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) ok = false;
            else got += static_cast<uint64_t>(r);
        }
    }
    if (rfd != fd_) ::close(rfd);
    if (!ok) {
        error = "ROM file " + path + ": cannot read it";
        return false;
    }
    if (uint64_t(st.st_size) != size) {
        error = "ROM file " + path + " holds " + std::to_string(st.st_size) + " bytes, flash_size is " +
                std::to_string(size);
        return false;
    }
    if (fd_ >= 0) {
        void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (m == MAP_FAILED) {
            open_errno_ = errno;
            ::close(fd_);
            fd_ = -1;
        } else {
            map_ = static_cast<uint8_t*>(m);
        }
    }
    return true;
}

void RomFile::fail(int err) {
    lost_ = true;
    if (map_) ::munmap(map_, size_);
    map_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    problem_ = "ROM file " + path_ + " cannot be written (" + std::strerror(err) + ")";
}

bool RomFile::write(const std::vector<uint8_t>& cells, uint64_t from, uint64_t n) {
    if (lost_) return false;
    if (!map_) {
        fail(open_errno_ ? open_errno_ : EBADF);
        return false;
    }
    std::memcpy(map_ + from, cells.data() + from, static_cast<size_t>(n));
    return true;
}

bool RomFile::write_whole(const std::vector<uint8_t>& cells) {
    if (lost_) return false;
    if (fd_ < 0) {
        fail(open_errno_ ? open_errno_ : EBADF);
        return false;
    }
    int err = 0;
    if (!write_all_at(fd_, cells.data(), cells.size(), 0, &err)) {
        fail(err);
        return false;
    }
    return true;
}

}  // namespace sim
