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
    const char* source = ::realpath(name, resolved) ? resolved : name;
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
