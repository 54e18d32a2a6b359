// What the walk along a file's chain of directories remembers between calls:
// the directories of a few files walked lately, so that finding page N,
// counting pages or finding the last link resumes where an earlier walk ended
// instead of starting again at the first directory.
//
// An entry is keyed by the file's identity and state (device, inode, size,
// modification and status-change times). It answers a read only when the
// file's last change lies safely before the walk that filled it, so that no
// change of the same timestamp tick can hide behind an equal state. A save of
// this process, under the file's lock, leaves an entry that only the next
// locked write trusts, after checking the chain's tail again. Every write the
// filter makes marks the entry first, so a failed write leaves nothing that is
// trusted.
#pragma once

#include <cstdint>

#include "filter/structure/structure.h"

// Directories already walked past. The first VISITED_EXACT offsets are kept
// and a link back to any of them ends the chain exactly there. Past that a
// chain is still guarded by Brent's cycle check (one remembered offset,
// replaced at every power of two steps), so a loop among later directories
// ends the walk too, a few directories after it closes.
constexpr int32_t VISITED_EXACT = 1024;
// The exact offsets live in an open-addressed table twice that size, so each
// step of a long walk costs a probe or two, not a scan of every offset kept.
// Links below TIFF_MIN_LINK never reach the set: 0 marks a free slot.
constexpr uint32_t VISITED_SLOTS = 2 * VISITED_EXACT;

struct VisitedSet {
    uint32_t Slots[VISITED_SLOTS];
    int32_t Count;
    uint32_t Checkpoint;  // Brent: the offset that a loop would come back to
    uint32_t Steps;       // steps since the checkpoint was taken
    uint32_t Power;       // steps after which the checkpoint moves on
};

void visitedStart(VisitedSet* set, uint32_t first);
// Whether the walk has been at `offset`; if not, the step to it is counted.
bool visitedSeen(VisitedSet* set, uint32_t offset);

// Lets a locked write use, and then update, what the cache knows of its
// file: what its own walks recorded under the lock is trusted by its later
// walks. Starts as {-1, 0}.
struct ChainTicket {
    int32_t Slot;  // -1: the cache holds nothing for this write
    uint64_t Generation;
};

// One directory of a chain.
struct ChainStep {
    uint32_t Offset;
    uint16_t Count;
};

// One walk of a call, as the cache lets it start and as it records.
struct ChainWalk {
    int32_t Slot;  // -1: the walk is not recorded
    uint64_t Generation;
    uint32_t StartPage;  // directories the cache knew when the walk began
    uint32_t Page;       // the directory the walk stands at, from 1
    ChainStep At;        // that directory
    bool VerifyTail;     // a locked write's entry: the tail is read again first
    VisitedSet Visited;
    ChainStep* Steps;  // directories found past the cache's, in order
    uint32_t StepCount;
    uint32_t StepCapacity;
    bool Ended;  // the link after the last directory ends the chain
    uint32_t EndLink;
};

enum ChainStart {
    CHAIN_UNCACHED,  // walk from the first directory without the cache
    CHAIN_ANSWERED,  // walk->Page and walk->At answer the request
    CHAIN_RESUME,    // walk on from walk->Page with walk->Visited
};

// How far the cache takes a walk from the first directory `first` (as just
// read from the file) towards page `wanted` (> 1). `ticket` is null for a
// read, or the locked write's ticket to fill.
ChainStart chainBegin(int32_t file, const FileHeader* first, uint32_t wanted, ChainTicket* ticket,
                      ChainWalk* walk);
// Notes the directory the walk stepped to (its Page and At already moved).
// A step that cannot be noted stops the recording, never the walk.
void chainStep(ChainWalk* walk);
// Hands what the walk found to the cache and frees its steps.
void chainEnd(ChainWalk* walk);
// Forgets what the cache knows of the walk's file (its tail no longer holds)
// and frees the walk's steps.
void chainDrop(ChainWalk* walk);

// What a write does to the chain the ticket's walks found.
enum ChainChange {
    CHAIN_REWRITTEN,      // anything: the cache forgets the file
    CHAIN_APPENDED,       // a page linked after the chain's last directory
    CHAIN_PAGE_UNLINKED,  // one page taken out of the chain
};

// Before a write: nothing the cache holds for the file is trusted until
// chainWritten. `page` is the page a CHAIN_PAGE_UNLINKED write takes out.
void chainWriting(int32_t file, ChainTicket* ticket, ChainChange change, uint32_t page = 0);
// After the write completed: an append keeps what the cache knew, to be
// walked on from the old tail, and an unlinked page leaves the cache's chain;
// for other writes, or when the cache cannot tell, the file is forgotten.
void chainWritten(int32_t file, const ChainTicket* ticket);
