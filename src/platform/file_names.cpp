#include "platform/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<unsigned> gTemporaryCount{0};

}  // namespace

bool temporaryNameBeside(const char* name, char* target, char* temporary, size_t size) {
    char resolved[PATH_MAX];
    const char* source = name;
    struct stat file;
    if (::stat(name, &file) == 0) {
        // Only a plain file of one name is replaced by another: a device, a
        // file with further hard links, or a name that does not resolve to
        // a path of the same file (a descriptor's /proc name) is not.
        struct stat there;
        if (!S_ISREG(file.st_mode) || file.st_nlink != 1 || !::realpath(name, resolved) ||
            ::stat(resolved, &there) != 0 || there.st_dev != file.st_dev ||
            there.st_ino != file.st_ino)
            return false;
        source = resolved;
    }
    const size_t length = std::strlen(source);
    if (length + 1 > size) return false;
    std::memcpy(target, source, length + 1);
    const int written = std::snprintf(temporary, size, "%s.~%ld-%u", target, long(::getpid()),
                                      gTemporaryCount.fetch_add(1));
    return written > 0 && size_t(written) < size;
}

void copyFileMode(const char* model, const char* name) {
    struct stat status;
    if (::stat(model, &status) == 0) ::chmod(name, status.st_mode & 07777);
}

bool replaceFileName(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

void removeFileName(const char* name) {
    std::remove(name);
}
