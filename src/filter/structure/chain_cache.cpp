// The chain cache: the directories of the few files walked last, in memory
// of the process (not kernel blocks: they outlive every call), under one lock.
#include "filter/structure/chain_cache.h"

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tiffilter/kernel_services.h"

namespace {

constexpr int32_t CACHED_FILES = 4;
// Directories kept per file; a walk past them is not recorded.
constexpr uint32_t CACHED_PAGES = 256 * 1024;
constexpr uint32_t FIRST_CAPACITY = 64;
// How long before a walk the file's last change must lie for the walk to be
// trusted by later reads: longer than the timestamp tick of the file system,
// which a change within the same tick would not move. Times of whole seconds
// come from file systems that keep seconds (or two).
constexpr uint64_t SETTLE_NS = 100 * 1000 * 1000ull;
constexpr uint64_t SETTLE_WHOLE_SECONDS_NS = 3 * 1000 * 1000 * 1000ull;
constexpr uint64_t NS_PER_SECOND = 1000 * 1000 * 1000ull;

struct Stamp {
    uint64_t Words[KERNEL_FILE_STAMP_WORDS];  // device, inode, size, modified, changed
};

struct ChainEntry {
    bool Used;
    Stamp State;
    uint64_t Generation;  // moves on whenever what the entry knows is replaced
    uint64_t LastUse;
    bool Settled;   // the file's last change lies safely before the walk
    bool OwnWrite;  // last changed by a locked save of this process
    bool Pending;   // a write of a known change is under way
    ChainChange Change;
    uint32_t ChangedPage;
    bool Ended;
    uint32_t EndLink;
    uint32_t Pages;
    uint32_t Capacity;
    ChainStep* Steps;
    VisitedSet Visited;  // as the walk left it at the last directory
};

struct ChainCache {
    std::mutex Lock;
    ChainEntry Entries[CACHED_FILES];
    uint64_t Uses = 0;
    uint64_t Generations = 0;
    ~ChainCache() {
        for (ChainEntry& entry : Entries) std::free(entry.Steps);
    }
};

ChainCache gCache;

bool readStamp(int32_t file, Stamp* stamp) {
    return kernelFileStamp(file, stamp->Words) == SUCCESS;
}

bool sameFile(const Stamp& a, const Stamp& b) {
    return a.Words[0] == b.Words[0] && a.Words[1] == b.Words[1];
}

bool sameState(const Stamp& a, const Stamp& b) {
    return std::memcmp(a.Words, b.Words, sizeof a.Words) == 0;
}

uint64_t nowNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return uint64_t(now.tv_sec) * NS_PER_SECOND + uint64_t(now.tv_nsec);
}

// Whether a change of the file after `walkStart` would have moved one of its times.
bool settledBefore(const Stamp& stamp, uint64_t walkStart) {
    const uint64_t modified = stamp.Words[3];
    const uint64_t changed = stamp.Words[4];
    const uint64_t latest = modified > changed ? modified : changed;
    const bool wholeSeconds = modified % NS_PER_SECOND == 0 && changed % NS_PER_SECOND == 0;
    return latest + (wholeSeconds ? SETTLE_WHOLE_SECONDS_NS : SETTLE_NS) < walkStart;
}

ChainEntry* entryFor(const Stamp& stamp) {
    for (ChainEntry& entry : gCache.Entries)
        if (entry.Used && sameFile(entry.State, stamp)) return &entry;
    return nullptr;
}

void forget(ChainEntry* entry) {
    entry->Used = false;
    entry->Pending = false;
    entry->Generation = ++gCache.Generations;
}

// The entry of the file, or the one used least lately, emptied for it and
// holding the first directory.
ChainEntry* freshEntry(const Stamp& stamp, const FileHeader* first) {
    ChainEntry* entry = entryFor(stamp);
    for (int32_t i = 0; !entry && i < CACHED_FILES; ++i) {
        ChainEntry* candidate = &gCache.Entries[i];
        if (!candidate->Used) entry = candidate;
    }
    for (int32_t i = 0; !entry && i < CACHED_FILES; ++i) {
        ChainEntry* candidate = &gCache.Entries[i];
        if (!entry || candidate->LastUse < entry->LastUse) entry = candidate;
    }
    if (!entry) entry = &gCache.Entries[0];
    if (!entry->Steps) {
        entry->Steps = static_cast<ChainStep*>(std::malloc(FIRST_CAPACITY * sizeof(ChainStep)));
        if (!entry->Steps) return nullptr;
        entry->Capacity = FIRST_CAPACITY;
    }
    forget(entry);
    entry->Used = true;
    entry->State = stamp;
    entry->Settled = settledBefore(stamp, nowNs());
    entry->OwnWrite = false;
    entry->Ended = false;
    entry->EndLink = 0;
    entry->Pages = 1;
    entry->Steps[0] = ChainStep{first->DirectoryOffset, static_cast<uint16_t>(first->EntryCount)};
    visitedStart(&entry->Visited, first->DirectoryOffset);
    return entry;
}

int32_t slotOf(const ChainEntry* entry) {
    return int32_t(entry - gCache.Entries);
}

ChainEntry* entryOf(int32_t slot, uint64_t generation) {
    if (slot < 0 || slot >= CACHED_FILES) return nullptr;
    ChainEntry* entry = &gCache.Entries[slot];
    return entry->Used && entry->Generation == generation ? entry : nullptr;
}

void freeSteps(ChainWalk* walk) {
    std::free(walk->Steps);
    walk->Steps = nullptr;
    walk->StepCount = walk->StepCapacity = 0;
}

}  // namespace

ChainStart chainBegin(int32_t file, const FileHeader* first, uint32_t wanted, ChainTicket* ticket,
                      ChainWalk* walk) {
    walk->Slot = -1;
    walk->Steps = nullptr;
    walk->StepCount = walk->StepCapacity = 0;
    walk->Ended = false;
    walk->EndLink = 0;
    walk->VerifyTail = false;
    Stamp stamp;
    if (!readStamp(file, &stamp)) return CHAIN_UNCACHED;

    std::lock_guard<std::mutex> hold(gCache.Lock);
    ChainEntry* entry = entryFor(stamp);
    bool trusted = false;
    if (entry && !entry->Pending && sameState(entry->State, stamp) &&
        entry->Steps[0].Offset == first->DirectoryOffset &&
        entry->Steps[0].Count == static_cast<uint16_t>(first->EntryCount)) {
        const bool ownWalk =
            ticket && ticket->Slot == slotOf(entry) && ticket->Generation == entry->Generation;
        trusted = entry->Settled || ownWalk || (ticket && entry->OwnWrite);
        // A locked write's entry is trusted by the next locked write once its
        // tail is read again; the walk then re-reads the tail's link too.
        walk->VerifyTail = trusted && !entry->Settled && !ownWalk;
    }
    if (!trusted) {
        // A walk no later read may trust is recorded only for a locked write;
        // a read leaves the entry as it is, for the next locked write.
        if (!ticket && !settledBefore(stamp, nowNs())) return CHAIN_UNCACHED;
        entry = freshEntry(stamp, first);
        if (!entry) return CHAIN_UNCACHED;
    }
    entry->LastUse = ++gCache.Uses;
    if (ticket) {
        ticket->Slot = slotOf(entry);
        ticket->Generation = entry->Generation;
    }
    if (wanted <= entry->Pages && !(walk->VerifyTail && wanted == entry->Pages)) {
        walk->Page = wanted;
        walk->At = entry->Steps[wanted - 1];
        return CHAIN_ANSWERED;
    }
    walk->Page = entry->Pages;
    walk->At = entry->Steps[entry->Pages - 1];
    if (entry->Ended && !walk->VerifyTail) return CHAIN_ANSWERED;
    walk->Slot = slotOf(entry);
    walk->Generation = entry->Generation;
    walk->StartPage = entry->Pages;
    walk->Visited = entry->Visited;
    return CHAIN_RESUME;
}

void chainStep(ChainWalk* walk) {
    if (walk->Slot < 0) return;
    if (walk->StartPage + walk->StepCount >= CACHED_PAGES) {
        walk->Slot = -1;
        freeSteps(walk);
        return;
    }
    if (walk->StepCount == walk->StepCapacity) {
        const uint32_t capacity = walk->StepCapacity ? 2 * walk->StepCapacity : FIRST_CAPACITY;
        auto* steps =
            static_cast<ChainStep*>(std::realloc(walk->Steps, capacity * sizeof(ChainStep)));
        if (!steps) {
            walk->Slot = -1;
            freeSteps(walk);
            return;
        }
        walk->Steps = steps;
        walk->StepCapacity = capacity;
    }
    walk->Steps[walk->StepCount++] = walk->At;
}

void chainEnd(ChainWalk* walk) {
    if (walk->Slot >= 0) {
        std::lock_guard<std::mutex> hold(gCache.Lock);
        ChainEntry* entry = entryOf(walk->Slot, walk->Generation);
        if (entry && !entry->Pending && entry->Pages == walk->StartPage) {
            const uint32_t pages = entry->Pages + walk->StepCount;
            if (pages > entry->Capacity) {
                uint32_t capacity = entry->Capacity;
                while (capacity < pages) capacity *= 2;
                auto* steps = static_cast<ChainStep*>(
                    std::realloc(entry->Steps, capacity * sizeof(ChainStep)));
                if (steps) {
                    entry->Steps = steps;
                    entry->Capacity = capacity;
                }
            }
            if (pages <= entry->Capacity) {
                if (walk->StepCount)
                    std::memcpy(entry->Steps + entry->Pages, walk->Steps,
                                walk->StepCount * sizeof(ChainStep));
                entry->Pages = pages;
                entry->Visited = walk->Visited;
                entry->Ended = walk->Ended;
                entry->EndLink = walk->EndLink;
            } else {
                forget(entry);
            }
        }
    }
    freeSteps(walk);
}

void chainDrop(ChainWalk* walk) {
    if (walk->Slot >= 0) {
        std::lock_guard<std::mutex> hold(gCache.Lock);
        if (ChainEntry* entry = entryOf(walk->Slot, walk->Generation)) forget(entry);
    }
    walk->Slot = -1;
    freeSteps(walk);
}

namespace {

// Takes page `page` out of the entry's whole chain, which ends with a link
// below TIFF_MIN_LINK: its directories are distinct, so the chain without the
// page is what a walk of the changed file finds, and the visited set is that
// walk's. False when the entry cannot tell.
bool unlinkPage(ChainEntry* entry, uint32_t page) {
    if (!entry->Ended || entry->EndLink >= TIFF_MIN_LINK || page < 1 || page > entry->Pages ||
        entry->Pages < 2)
        return false;
    std::memmove(entry->Steps + page - 1, entry->Steps + page,
                 (entry->Pages - page) * sizeof(ChainStep));
    --entry->Pages;
    entry->EndLink = 0;
    visitedStart(&entry->Visited, entry->Steps[0].Offset);
    for (uint32_t i = 1; i < entry->Pages; ++i)
        visitedSeen(&entry->Visited, entry->Steps[i].Offset);
    return true;
}

}  // namespace

void chainWriting(int32_t file, ChainTicket* ticket, ChainChange change, uint32_t page) {
    std::lock_guard<std::mutex> hold(gCache.Lock);
    ChainEntry* entry = ticket ? entryOf(ticket->Slot, ticket->Generation) : nullptr;
    if (entry && change != CHAIN_REWRITTEN && entry->Ended) {
        // Kept for chainWritten, trusted by no walk meanwhile.
        entry->Pending = true;
        entry->Change = change;
        entry->ChangedPage = page;
        entry->Generation = ++gCache.Generations;
        ticket->Generation = entry->Generation;
        return;
    }
    if (ticket) ticket->Slot = -1;
    if (entry) forget(entry);
    Stamp stamp;
    if (readStamp(file, &stamp)) {
        if (ChainEntry* same = entryFor(stamp)) forget(same);
    } else {
        // The file cannot be told apart from the others: nothing is kept.
        for (ChainEntry& any : gCache.Entries)
            if (any.Used) forget(&any);
    }
}

void chainWritten(int32_t file, const ChainTicket* ticket) {
    Stamp stamp;
    const bool stamped = readStamp(file, &stamp);
    std::lock_guard<std::mutex> hold(gCache.Lock);
    ChainEntry* entry = ticket ? entryOf(ticket->Slot, ticket->Generation) : nullptr;
    if (entry && entry->Pending && stamped && sameFile(entry->State, stamp) &&
        (entry->Change == CHAIN_APPENDED || unlinkPage(entry, entry->ChangedPage))) {
        // After an append the old tail's link leads to the new page: walks
        // go on from it.
        if (entry->Change == CHAIN_APPENDED) entry->Ended = false;
        entry->Pending = false;
        entry->State = stamp;
        entry->Settled = false;
        entry->OwnWrite = true;
        entry->Generation = ++gCache.Generations;
        return;
    }
    if (entry) forget(entry);
    if (stamped) {
        if (ChainEntry* same = entryFor(stamp)) forget(same);
    }
}
