// File services over POSIX descriptors. Open flags and modes arrive in the
// filter's own values and are translated to the platform's here.
//
// Every handle gets a read-ahead buffer: the filter reads many small pieces
// (entries, links, values, rows of a page), and one system call then serves a
// whole window of them. Reads of at least DIRECT_READ bytes go straight into
// the caller's buffer. The handle's position as callers see it is kept beside
// the window, so seeks and reads report exactly what they would without it;
// each kernel call still counts once for fault injection. A write through a
// handle empties its window first, so nothing read afterwards is older than
// the write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kernel/test_controls.h"
#include "tiffilter/kernel.h"

namespace {

int translateFlags(int32_t flags) {
    int result = (flags & KERNEL_O_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & KERNEL_O_CREAT) result |= O_CREAT;
    // A locked handle empties the file once it holds the lock (takeLock).
    if ((flags & KERNEL_O_TRUNC) && !(flags & KERNEL_O_LOCK)) result |= O_TRUNC;
    return result | O_CLOEXEC;
}

// Waits for the exclusive lock of a handle opened with KERNEL_O_LOCK and
// empties the file if asked: truncating before the lock is held would cut
// the pages another writer is still saving. A regular file that is empty
// already is left alone: ext4 starts writing back a file a truncation
// emptied as soon as it is closed, which made the close of a large save into
// a new name wait for the disk.
bool takeLock(int fd, int32_t flags) {
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return false;
    if (!(flags & KERNEL_O_TRUNC)) return true;
    struct stat status;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size == 0) return true;
    int cut;
    do {
        cut = ::ftruncate(fd, 0);
    } while (cut != 0 && errno == EINTR);
    return cut == 0;
}

mode_t translateMode(int32_t mode) {
    mode_t result = 0;
    if (mode & KERNEL_S_IREAD) result |= S_IRUSR | S_IRGRP | S_IROTH;
    if (mode & KERNEL_S_IWRITE) result |= S_IWUSR | S_IRUSR | S_IRGRP | S_IROTH;
    return result;
}

constexpr uint32_t WINDOW_BYTES = 64 * 1024;
// A handle's first window is small and each refill doubles it up to
// WINDOW_BYTES: a call that reads a header and a directory or two does not
// pay for copying whole windows it never reads.
constexpr uint32_t FIRST_WINDOW_BYTES = 4 * 1024;
constexpr uint32_t DIRECT_READ = 16 * 1024;
constexpr int32_t BUFFERED_HANDLES = 4096;  // handles beyond this read unbuffered

struct ReadAhead {
    int64_t Position;  // the handle's position as callers see it
    uint8_t* Window;   // WINDOW_BYTES, made on the first small read
    uint32_t Start;    // next unread byte of the window, at Position
    uint32_t End;      // bytes in the window; the descriptor stands at its end
    uint32_t Refill;   // bytes the next refill asks for
    bool Writable;     // opened for reading and writing
};

std::atomic<ReadAhead*> gReadAhead[BUFFERED_HANDLES];

ReadAhead* readAheadOf(int32_t file) {
    if (file < 0 || file >= BUFFERED_HANDLES) return nullptr;
    return gReadAhead[file].load(std::memory_order_acquire);
}

void releaseReadAhead(int32_t file) {
    if (file < 0 || file >= BUFFERED_HANDLES) return;
    ReadAhead* ahead = gReadAhead[file].exchange(nullptr, std::memory_order_acq_rel);
    if (!ahead) return;
    std::free(ahead->Window);
    std::free(ahead);
}

// Reads up to `count` bytes from the descriptor, retrying interruptions, until
// the count or the end of the file; -1 when the first read fails.
int64_t readFully(int32_t file, uint8_t* bytes, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = ::read(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done ? int64_t(done) : -1;
        if (n == 0) break;
        done += uint32_t(n);
    }
    return done;
}

// One system read into the emptied window; bytes read, 0 at the end, -1 on failure.
int64_t refill(int32_t file, ReadAhead* ahead) {
    ahead->Start = ahead->End = 0;
    ssize_t n;
    do {
        n = ::read(file, ahead->Window, ahead->Refill);
    } while (n < 0 && errno == EINTR);
    if (n > 0) ahead->End = uint32_t(n);
    if (ahead->Refill < WINDOW_BYTES) ahead->Refill *= 2;
    return n;
}

int32_t bufferedRead(int32_t file, ReadAhead* ahead, uint8_t* bytes, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        uint32_t buffered = ahead->End - ahead->Start;
        if (buffered > 0) {
            uint32_t take = buffered < count - done ? buffered : count - done;
            std::memcpy(bytes + done, ahead->Window + ahead->Start, take);
            ahead->Start += take;
            ahead->Position += take;
            done += take;
            continue;
        }
        if (count - done >= DIRECT_READ ||
            (!ahead->Window &&
             !(ahead->Window = static_cast<uint8_t*>(std::malloc(WINDOW_BYTES))))) {
            ahead->Start = ahead->End = 0;  // the window no longer ends where the descriptor is
            int64_t n = readFully(file, bytes + done, count - done);
            if (n < 0) return done ? int32_t(done) : -1;
            ahead->Position += n;
            return int32_t(done + uint32_t(n));
        }
        int64_t n = refill(file, ahead);
        if (n < 0) return done ? int32_t(done) : -1;
        if (n == 0) break;
    }
    return int32_t(done);
}

// A new position for a handle with a read-ahead window: inside the window it
// only moves the window's cursor; elsewhere the descriptor seeks and the
// window empties.
int32_t bufferedSeek(int32_t file, ReadAhead* ahead, int32_t offset, int32_t origin) {
    int64_t target = 0;
    if (origin == KERNEL_SEEK_END) {
        off_t position = ::lseek(file, off_t(offset), SEEK_END);
        if (position < 0) return -1;
        ahead->Start = ahead->End = 0;
        ahead->Position = position;
        return position > INT32_MAX ? -1 : int32_t(position);
    }
    target = (origin == KERNEL_SEEK_CUR ? ahead->Position : 0) + offset;
    if (target < 0) return -1;
    const int64_t windowStart = ahead->Position - ahead->Start;
    if (target >= windowStart && target <= windowStart + ahead->End) {
        ahead->Start = uint32_t(target - windowStart);
        ahead->Position = target;
    } else {
        off_t position = ::lseek(file, off_t(target), SEEK_SET);
        if (position < 0) return -1;
        ahead->Start = ahead->End = 0;
        ahead->Position = position;
    }
    return ahead->Position > INT32_MAX ? -1 : int32_t(ahead->Position);
}

// Puts the descriptor back at the position callers see and empties the
// window, before a write through the handle; false when the seek fails.
bool dropWindow(int32_t file, ReadAhead* ahead) {
    if (ahead->End == 0) return true;  // the descriptor stands at Position already
    const bool consumed = ahead->Start == ahead->End;
    ahead->Start = ahead->End = 0;
    return consumed || ::lseek(file, off_t(ahead->Position), SEEK_SET) == off_t(ahead->Position);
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
    if (fd < 0) return fd;
    if ((flags & KERNEL_O_LOCK) && !takeLock(fd, flags)) {
        ::close(fd);
        return -1;
    }
    kernelCountHandle(1);
    releaseReadAhead(fd);  // a stale one of a descriptor closed elsewhere
    if (fd < BUFFERED_HANDLES) {
        if (auto* ahead = static_cast<ReadAhead*>(std::calloc(1, sizeof(ReadAhead)))) {
            ahead->Writable = (flags & KERNEL_O_RDWR) != 0;
            ahead->Refill = FIRST_WINDOW_BYTES;
            gReadAhead[fd].store(ahead, std::memory_order_release);
        }
    }
    return fd;
}

void kernelCloseFile(int32_t file) {
    if (file < 0) return;
    releaseReadAhead(file);
    if (::close(file) == 0 || errno == EINTR) kernelCountHandle(-1);
}

int32_t kernelReadFile(int32_t file, void* buffer, uint32_t count) {
    int32_t shortBy = 0;
    if (kernelFaultHit(KERNEL_FAULT_READ, &shortBy)) {
        count = shortenedCount(count, shortBy);
        if (count == 0) return shortBy > 0 ? 0 : -1;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (ReadAhead* ahead = readAheadOf(file)) return bufferedRead(file, ahead, bytes, count);
    return int32_t(readFully(file, bytes, count));
}

int32_t kernelWriteFile(int32_t file, const void* buffer, uint32_t count) {
    int32_t shortBy = 0;
    if (kernelFaultHit(KERNEL_FAULT_WRITE, &shortBy)) {
        count = shortenedCount(count, shortBy);
        if (count == 0) return shortBy > 0 ? 0 : -1;
    }
    ReadAhead* ahead = readAheadOf(file);
    // The system would refuse the write of a handle opened for reading only.
    if (ahead && (!ahead->Writable || !dropWindow(file, ahead))) return -1;
    uint32_t done = 0;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    while (done < count) {
        ssize_t n = ::write(file, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += uint32_t(n);
    }
    if (ahead) ahead->Position += done;
    return done || count == 0 ? int32_t(done) : -1;
}

int32_t kernelSeekFile(int32_t file, int32_t offset, int32_t origin) {
    if (kernelFaultHit(KERNEL_FAULT_SEEK, nullptr)) return -1;
    int whence = origin == KERNEL_SEEK_CUR   ? SEEK_CUR
                 : origin == KERNEL_SEEK_END ? SEEK_END
                                             : SEEK_SET;
    if (origin < 0 || origin > 2) return -1;
    if (ReadAhead* ahead = readAheadOf(file)) return bufferedSeek(file, ahead, offset, origin);
    off_t position = ::lseek(file, off_t(offset), whence);
    // Classic TIFF offsets are 32-bit: positions past 2 GiB are reported as failures.
    if (position < 0 || position > INT32_MAX) return -1;
    return int32_t(position);
}

int32_t kernelFileStamp(int32_t file, uint64_t* stamp) {
    struct stat status;
    if (!stamp || file < 0 || ::fstat(file, &status) != 0) return -1;
    auto nanoseconds = [](const timespec& t) {
        return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
    };
    stamp[0] = uint64_t(status.st_dev);
    stamp[1] = uint64_t(status.st_ino);
    stamp[2] = uint64_t(status.st_size);
    stamp[3] = nanoseconds(status.st_mtim);
    stamp[4] = nanoseconds(status.st_ctim);
    return 1;
}

}  // extern "C"
