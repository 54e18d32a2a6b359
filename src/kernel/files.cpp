// File services over POSIX descriptors. Open flags and modes arrive in the
// filter's own values and are translated to the platform's here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/test_controls.h"
#include "tiffilter/kernel.h"

namespace {

int translateFlags(int32_t flags) {
    int result = (flags & KERNEL_O_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & KERNEL_O_CREAT) result |= O_CREAT;
    if (flags & KERNEL_O_TRUNC) result |= O_TRUNC;
    return result | O_CLOEXEC;
}

mode_t translateMode(int32_t mode) {
    mode_t result = 0;
    if (mode & KERNEL_S_IREAD) result |= S_IRUSR | S_IRGRP | S_IROTH;
    if (mode & KERNEL_S_IWRITE) result |= S_IWUSR | S_IRUSR | S_IRGRP | S_IROTH;
    return result;
}

// Applies an armed short count: the operation moves fewer bytes than asked.
uint32_t shortenedCount(uint32_t count, int32_t shortBy) {
    return shortBy > 0 && uint32_t(shortBy) < count ? count - uint32_t(shortBy) : 0;
}

}  // namespace

extern "C" {

int32_t kernelOpenFile(const char* name, int32_t flags, int32_t mode) {
    if (!name) return -1;
    if (kernelFaultHit(KERNEL_FAULT_OPEN, nullptr)) return -1;
    int fd;
    do {
        fd = ::open(name, translateFlags(flags), translateMode(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) kernelCountHandle(1);
    return fd;
}

void kernelCloseFile(int32_t file) {
    if (file < 0) return;
    if (::close(file) == 0 || errno == EINTR) kernelCountHandle(-1);
}

int32_t kernelReadFile(int32_t file, void* buffer, uint32_t count) {
    int32_t shortBy = 0;
    if (kernelFaultHit(KERNEL_FAULT_READ, &shortBy)) {
        count = shortenedCount(count, shortBy);
        if (count == 0) return shortBy > 0 ? 0 : -1;
    }
    uint32_t done = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::read(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? int32_t(done) : -1;
        if (n == 0) break;
        done += uint32_t(n);
    }
    return int32_t(done);
}

int32_t kernelWriteFile(int32_t file, const void* buffer, uint32_t count) {
    int32_t shortBy = 0;
    if (kernelFaultHit(KERNEL_FAULT_WRITE, &shortBy)) {
        count = shortenedCount(count, shortBy);
        if (count == 0) return shortBy > 0 ? 0 : -1;
    }
    uint32_t done = 0;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::write(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done ? int32_t(done) : -1;
        done += uint32_t(n);
    }
    return int32_t(done);
}

int32_t kernelSeekFile(int32_t file, int32_t offset, int32_t origin) {
    if (kernelFaultHit(KERNEL_FAULT_SEEK, nullptr)) return -1;
    int whence = origin == KERNEL_SEEK_CUR ? SEEK_CUR : origin == KERNEL_SEEK_END ? SEEK_END : SEEK_SET;
    if (origin < 0 || origin > 2) return -1;
    off_t position = ::lseek(file, off_t(offset), whence);
    // Classic TIFF offsets are 32-bit: positions past 2 GiB are reported as failures.
    if (position < 0 || position > INT32_MAX) return -1;
    return int32_t(position);
}

}  // extern "C"
