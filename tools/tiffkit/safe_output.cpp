// Output files written whole or not at all: a temporary file in the target's
// folder, renamed over the target once complete, removed on failure and when
// the process is interrupted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Temporary files still open, for the signal handler: it may only read plain
// character arrays, so the names are kept here as well as in their SafeOutput.
constexpr int MAX_PENDING = 4;
char gPending[MAX_PENDING][PATH_MAX];
volatile sig_atomic_t gPendingUsed[MAX_PENDING];
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void removePendingAndDie(int signalNumber) {
    for (int k = 0; k < MAX_PENDING; ++k)
        if (gPendingUsed[k]) ::unlink(gPending[k]);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void installHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signalNumber : CLEANUP_SIGNALS) {
        struct sigaction action {};
        struct sigaction previous {};
        ::sigaction(signalNumber, nullptr, &previous);
        // A signal the caller chose to ignore (nohup, background jobs) stays ignored.
        if (previous.sa_handler == SIG_IGN) continue;
        action.sa_handler = removePendingAndDie;
        sigemptyset(&action.sa_mask);
        ::sigaction(signalNumber, &action, nullptr);
    }
    // A write past the file size limit fails with EFBIG and is reported,
    // instead of killing the tool with the temporary file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
}

int registerPending(const std::string& path) {
    for (int k = 0; k < MAX_PENDING; ++k)
        if (!gPendingUsed[k]) {
            std::strncpy(gPending[k], path.c_str(), PATH_MAX - 1);
            gPending[k][PATH_MAX - 1] = '\0';
            gPendingUsed[k] = 1;
            return k;
        }
    return -1;
}

std::string systemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Copies the whole of one open file to another.
bool copyContents(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

}  // namespace

SafeOutput::SafeOutput(const std::string& target) : Target(target) {
    // Writing through a symbolic link replaces the file it names, not the link.
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        char* resolved = ::realpath(target.c_str(), nullptr);
        if (resolved) {
            Target = resolved;
            std::free(resolved);
        }
    }
}

SafeOutput::~SafeOutput() {
    discard();
}

bool SafeOutput::open(bool copyTarget, std::string& reason) {
    installHandlers();
    const size_t slash = Target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : Target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? Target : Target.substr(slash + 1);
    // The temporary name keeps the extension: writers choose the format by it.
    const std::string ext = extensionOf(base);
    const std::string suffix = ext.empty() ? "" : "." + ext;
    std::string name = folder + "." + base + ".tiffkit-XXXXXX" + suffix;

    struct stat existing {};
    const bool exists = ::stat(Target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        reason = systemReason("cannot create", EISDIR);
        return false;
    }
    int source = -1;
    if (copyTarget && exists) {
        source = ::open(Target.c_str(), O_RDONLY);
        if (source < 0) {
            reason = systemReason("cannot open", errno);
            return false;
        }
    }
    // An interrupt between creating the file and registering it would leave
    // it behind: the cleanup signals wait until it is registered.
    sigset_t cleanup, previous;
    sigemptyset(&cleanup);
    for (int signalNumber : CLEANUP_SIGNALS) sigaddset(&cleanup, signalNumber);
    ::sigprocmask(SIG_BLOCK, &cleanup, &previous);
    int fd = ::mkstemps(&name[0], int(suffix.size()));
    const int createError = errno;
    if (fd >= 0) {
        Temporary = name;
        Slot = registerPending(Temporary);
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        reason = systemReason("cannot create", createError);
        if (source >= 0) ::close(source);
        return false;
    }
    // The new file gets the old one's permissions, or those a new file gets.
    mode_t mode;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // Where allowed (root, or the file's own user), the old owner too.
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()))
        (void)!::fchown(fd, existing.st_uid, existing.st_gid);
    bool good = ::fchmod(fd, mode) == 0 || errno == EPERM;
    if (source >= 0) {
        good = copyContents(source, fd);
        if (!good) reason = systemReason("cannot copy the file to change it", errno);
        ::close(source);
    }
    if (::close(fd) != 0 && good) {
        good = false;
        reason = systemReason("writing failed", errno);
    }
    if (!good) {
        discard();
        return false;
    }
    return true;
}

bool SafeOutput::commit(std::string& reason) {
    if (Temporary.empty()) {
        reason = "nothing was written";
        return false;
    }
    // The data must be on the disk before the name points at it.
    int fd = ::open(Temporary.c_str(), O_RDONLY);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    const int syncError = errno;
    if (fd >= 0) ::close(fd);
    if (!synced) {
        reason = systemReason("writing failed", syncError);
        discard();
        return false;
    }
    if (::rename(Temporary.c_str(), Target.c_str()) != 0) {
        reason = systemReason("cannot replace the file", errno);
        discard();
        return false;
    }
    release();
    return true;
}

void SafeOutput::discard() {
    if (Temporary.empty()) return;
    ::unlink(Temporary.c_str());
    release();
}

void SafeOutput::release() {
    if (Slot >= 0) gPendingUsed[Slot] = 0;
    Slot = -1;
    Temporary.clear();
}

bool writeSafely(const std::string& target, bool copyTarget,
                 const std::function<bool(const std::string& path, std::string& reason)>& write,
                 std::string& reason) {
    SafeOutput output(target);
    if (!output.open(copyTarget, reason)) return false;
    if (!write(output.path(), reason)) return false;
    return output.commit(reason);
}

bool sameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    if (::stat(first.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace tiffkit
