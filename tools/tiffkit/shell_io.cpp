// Shell habits: "-" for standard input and output, and a progress line on
// a terminal while long work runs.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tiffkit.h"

namespace tiffkit {
namespace {

// Copies everything readable from one descriptor to another.
bool pump(int from, int to, int& error) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        // A signal can interrupt the call before any byte moves; that is no error, so the read is
        // tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got == 0) return true;
        // A write may take fewer bytes than offered, as pipes often do. If 4096 of 65536 bytes go
        // out, the next round starts at buffer + 4096.
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A write that returns 0 sets no errno, so EIO is reported in its place.
                error = put < 0 ? errno : EIO;
                return false;
            }
            done += put;
        }
    }
}

std::string temporaryFolder() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the names built from it would start at the root
    // folder.
    return dir && *dir ? dir : "/tmp";
}

const char* extensionFor(FileKind kind) {
    // Kinds other than PNG and PNM, unrecognised ones included, get the TIFF extension.
    return kind == FileKind::Png ? "png" : kind == FileKind::Pnm ? "pnm" : "tif";
}

}  // namespace

bool StandardInput::open(std::string& reason) {
    // With a total of 1 the progress line leaves out the page count and shows only the time.
    Progress progress("reading standard input", 1);
    // The first bytes say what the input is, and so the name it needs.
    uint8_t head[1 << 16];
    size_t have = 0;
    // A pipe may hand over a few bytes at a time, so reading goes on until 8 are there for
    // sniffing. Shorter input ends the loop at its end and is judged by what it has.
    while (have < 8) {
        ssize_t got = ::read(STDIN_FILENO, head + have, sizeof head - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            reason = std::string("reading standard input failed: ") + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        have += size_t(got);
    }
    const char* ext = extensionFor(sniffBytes(head, have));
    // Held by the member, not a local, so the temporary file lasts as long as this object and
    // path() stays usable after open returns.
    Copy.reset(new SafeOutput(temporaryFolder() + "/tiffkit-stdin." + ext));
    if (!Copy->open(false, reason)) return false;
    int fd = ::open(Copy->path().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        reason = std::string("cannot write a temporary file: ") + std::strerror(errno);
        return false;
    }
    int error = 0;
    bool copied = true;
    // The bytes read for sniffing cannot be put back into a pipe, so they are written first and
    // pump adds the rest behind them.
    for (size_t done = 0; copied && done < have;) {
        ssize_t put = ::write(fd, head + done, have - done);
        if (put < 0 && errno == EINTR) continue;
        copied = put > 0;
        if (copied)
            done += size_t(put);
        else
            error = errno;
    }
    if (copied) copied = pump(STDIN_FILENO, fd, error);
    // Closing can report a write error that was held back until now. It counts only when the copy
    // had gone well, so an earlier error keeps its own reason.
    if (::close(fd) != 0 && copied) {
        copied = false;
        error = errno;
    }
    if (!copied) reason = std::string("copying standard input failed: ") + std::strerror(error);
    return copied;
}

// Nothing goes to standard output until the writer has succeeded, so a failing writer sends no
// partial picture down a pipe. A failure in the final copy can still leave part of it there.
bool writeStandardOutput(
    const std::string& extension,
    const std::function<bool(const std::string& path, std::string& reason)>& write,
    std::string& reason) {
    // The writers need a file; it is copied out whole once written, and
    // removed on failure and on interrupts like any temporary output.
    SafeOutput scratch(temporaryFolder() + "/tiffkit-stdout." + extension);
    if (!scratch.open(false, reason)) return false;
    if (!write(scratch.path(), reason)) return false;
    int fd = ::open(scratch.path().c_str(), O_RDONLY);
    if (fd < 0) {
        reason = std::string("cannot read back the output: ") + std::strerror(errno);
        return false;
    }
    int error = 0;
    const bool copied = pump(fd, STDOUT_FILENO, error);
    ::close(fd);
    if (!copied) reason = std::string("writing failed: ") + std::strerror(error);
    return copied;
}

// ---- Progress ---------------------------------------------------------------

struct Progress::Watch {
    // Guards Stop. The page count needs no lock because Done is atomic, and What and Total are not
    // changed after construction.
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stop = false;
    std::thread Thread;
};

Progress::Progress(const std::string& what, int32_t total) : What(what), Total(total) {
    // State stays null when standard error is no terminal; no thread is started then, and the
    // destructor has nothing to stop.
    if (!::isatty(STDERR_FILENO)) return;
    State = new Watch;
    // The watcher takes no signals: interrupts reach the thread doing the
    // work, whose temporary files the handler removes.
    sigset_t all, previous;
    // A thread inherits the signal mask of its creator, so the mask is set before the start and
    // put back right after it. Blocking inside the thread would leave a moment in which it could
    // take a signal.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    State->Thread = std::thread([this] { run(); });
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Progress::~Progress() {
    if (!State) return;
    {
        // Stop changes under the lock so that the watcher cannot miss the wake-up between testing
        // Stop and going to sleep.
        std::lock_guard<std::mutex> hold(State->Lock);
        State->Stop = true;
    }
    State->Wake.notify_all();
    // The thread uses State and this object's members, so it must have ended before either goes
    // away.
    State->Thread.join();
    delete State;
}

void Progress::at(int32_t done) {
    Done.store(done);
}

void Progress::run() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Nothing is shown for work done within about a second.
    Clock::time_point next = start + std::chrono::seconds(1);
    bool shown = false;
    std::unique_lock<std::mutex> hold(State->Lock);
    // Returns false when the time is up, which draws a line, and true once Stop is set, which ends
    // the loop. Testing Stop also guards against wake-ups without cause.
    while (!State->Wake.wait_until(hold, next, [this] { return State->Stop; })) {
        const long seconds =
            long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
        std::string line = "tiffkit: " + What;
        // Done counts finished pages, so the page in work is one more: 2 done of 40 shows "page 3
        // of 40".
        if (Total > 1)
            line += ": page " + std::to_string(Done.load() + 1) + " of " + std::to_string(Total);
        line += " (" + std::to_string(seconds) + " s)";
        // The carriage return and the erase sequence clear the previous line first, so a shorter
        // one leaves no remains.
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        shown = true;
        // Counted from the planned time, not from now, so the ticks at 1, 1.5 and 2 seconds do not
        // drift.
        next += std::chrono::milliseconds(500);
    }
    if (shown) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
    }
}

}  // namespace tiffkit
