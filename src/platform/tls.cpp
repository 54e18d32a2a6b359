/*
 * Hands out a fixed set of process-wide slots, each holding one value per thread. Reservation
 * flags and generations are shared atomics, while values sit in thread-local storage. A value
 * reads back only while the generation saved with it matches the slot's, which lets TlsFree drop
 * other threads' values without touching them.
 */
#include "platform/tls.h"

#include <atomic>

namespace {

// A slot's generation changes when it is freed, so values a thread set in an
// earlier reservation of the same slot read as null.
std::atomic<uint32_t> gGeneration[TLS_SLOT_COUNT];
std::atomic<bool> gReserved[TLS_SLOT_COUNT];
std::atomic<TlsThreadExitHook> gExitHook{nullptr};

struct ThreadSlots {
    void* values[TLS_SLOT_COUNT] = {};
    uint32_t generations[TLS_SLOT_COUNT] = {};
    bool notifyAtExit = false;

    ~ThreadSlots() {
        if (!notifyAtExit) return;
        const TlsThreadExitHook hook = gExitHook.load(std::memory_order_acquire);
        if (hook) hook();
    }
};

thread_local ThreadSlots tSlots;

bool reserved(uint32_t slot) {
    return slot < TLS_SLOT_COUNT && gReserved[slot].load(std::memory_order_acquire);
}

}  // namespace

uint32_t TlsAlloc() {
    for (uint32_t slot = 0; slot < TLS_SLOT_COUNT; ++slot) {
        bool expected = false;
        if (gReserved[slot].compare_exchange_strong(expected, true)) return slot;
    }
    return TLS_OUT_OF_INDEXES;
}

void* TlsGetValue(uint32_t slot) {
    if (!reserved(slot)) return nullptr;
    if (tSlots.generations[slot] != gGeneration[slot].load(std::memory_order_acquire))
        return nullptr;
    return tSlots.values[slot];
}

int32_t TlsSetValue(uint32_t slot, void* value) {
    if (!reserved(slot)) return 0;
    tSlots.values[slot] = value;
    tSlots.generations[slot] = gGeneration[slot].load(std::memory_order_acquire);
    // Stays set even if the value is later cleared to null, so the exit hook still runs.
    if (value) tSlots.notifyAtExit = true;
    return 1;
}

void TlsSetThreadExitHook(TlsThreadExitHook hook) {
    gExitHook.store(hook, std::memory_order_release);
}

int32_t TlsFree(uint32_t slot) {
    if (!reserved(slot)) return 0;
    // Must precede the release: otherwise a new owner could set a value under the old generation
    // and lose it to this increment.
    gGeneration[slot].fetch_add(1, std::memory_order_acq_rel);
    gReserved[slot].store(false, std::memory_order_release);
    return 1;
}
