// Library attach and detach, and the per-thread ThreadState.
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

ThreadState* newThreadState() {
    return static_cast<ThreadState*>(kernelAllocZeroed(sizeof(ThreadState), 1));
}

void releaseCallingThreadState() {
    if (gSlot == NO_SLOT) return;
    void* block = TlsGetValue(gSlot);
    if (!block) return;
    TlsSetValue(gSlot, nullptr);
    kernelFree(block);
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
        kernelFree(state);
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
            // The detaching thread's own block goes too: the main thread of a
            // process gets no thread detach of its own.
            TlsSetThreadExitHook(nullptr);
            releaseCallingThreadState();
            if (gSlot != NO_SLOT) TlsFree(gSlot);
            gSlot = NO_SLOT;
            return 1;
        case THREAD_DETACH:
            releaseCallingThreadState();
            return 1;
        default:  // thread attach: a thread gets its block on first use
            return 1;
    }
}
