// Library attach and detach, and the per-thread ThreadState.
#include <mutex>

#include "filter/interface/thread_state.h"
#include "platform/tls.h"
#include "tiffilter/filter.h"

namespace {

constexpr uint32_t NO_SLOT = TLS_OUT_OF_INDEXES;

// DllMain's reasons, as the loader passes them.
constexpr uint32_t PROCESS_DETACH = 0;
constexpr uint32_t PROCESS_ATTACH = 1;
constexpr uint32_t THREAD_DETACH = 3;
uint32_t gSlot = NO_SLOT;

// Every live block is also on a list, so process detach frees the blocks of
// threads that are still running: the host may detach from any thread, and
// those threads get no thread detach once the slot is gone.
struct ListedState {
    ThreadState State;  // first: the slot holds the block's own address
    ListedState* Next;
    ListedState* Previous;
};
ListedState* gStates = nullptr;
std::mutex gStatesLock;

ThreadState* newThreadState() {
    auto* block = static_cast<ListedState*>(kernelAllocZeroed(sizeof(ListedState), 1));
    if (!block) return nullptr;
    std::lock_guard<std::mutex> lock(gStatesLock);
    block->Next = gStates;
    if (gStates) gStates->Previous = block;
    gStates = block;
    return &block->State;
}

void freeThreadState(ThreadState* state) {
    auto* block = reinterpret_cast<ListedState*>(state);
    {
        std::lock_guard<std::mutex> lock(gStatesLock);
        if (block->Previous) block->Previous->Next = block->Next;
        if (block->Next) block->Next->Previous = block->Previous;
        if (gStates == block) gStates = block->Next;
    }
    kernelFree(block);
}

void freeEveryThreadState() {
    std::lock_guard<std::mutex> lock(gStatesLock);
    while (gStates) {
        ListedState* next = gStates->Next;
        kernelFree(gStates);
        gStates = next;
    }
}

void releaseCallingThreadState() {
    if (gSlot == NO_SLOT) return;
    void* block = TlsGetValue(gSlot);
    if (!block) return;
    TlsSetValue(gSlot, nullptr);
    freeThreadState(static_cast<ThreadState*>(block));
}

// The platform layer's thread-exit hook: the exiting thread's detach.
void detachExitingThread() {
    DllMain(nullptr, THREAD_DETACH, nullptr);
}

}  // namespace

ThreadState* getThreadState() {
    if (gSlot == NO_SLOT) return nullptr;
    auto* state = static_cast<ThreadState*>(TlsGetValue(gSlot));
    if (state) return state;
    state = newThreadState();
    if (!state) return nullptr;
    if (!TlsSetValue(gSlot, state)) {
        freeThreadState(state);
        return nullptr;
    }
    return state;
}

extern "C" FLT_API int32_t DllMain(void*, uint32_t reason, void*) {
    switch (reason) {
        case PROCESS_ATTACH: {
            if (gSlot != NO_SLOT) return 1;
            uint32_t slot = TlsAlloc();
            if (slot == TLS_OUT_OF_INDEXES) return 0;
            ThreadState* state = newThreadState();
            if (!state) {
                TlsFree(slot);
                return 0;
            }
            TlsSetValue(slot, state);
            gSlot = slot;
            TlsSetThreadExitHook(detachExitingThread);
            return 1;
        }
        case PROCESS_DETACH:
            // Every thread's block goes, the detaching thread's own too: the
            // main thread of a process gets no thread detach of its own. The
            // freed slot makes the other threads' values read as null.
            TlsSetThreadExitHook(nullptr);
            if (gSlot != NO_SLOT) {
                TlsSetValue(gSlot, nullptr);
                TlsFree(gSlot);
            }
            gSlot = NO_SLOT;
            freeEveryThreadState();
            return 1;
        case THREAD_DETACH:
            releaseCallingThreadState();
            return 1;
        default:  // thread attach: a thread gets its block on first use
            return 1;
    }
}
