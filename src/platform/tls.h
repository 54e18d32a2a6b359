// Thread-local slots and the thread-exit notification, over the C++ runtime's
// per-thread storage (which runs on pthreads).
#pragma once

#include <cstdint>

// Returned by TlsAlloc when no slot is left.
constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;
constexpr uint32_t TLS_SLOT_COUNT = 64;

// Reserves a slot, every thread's value in it null.
uint32_t TlsAlloc();
// The calling thread's value in the slot; null for a slot not reserved.
void* TlsGetValue(uint32_t slot);
// Sets the calling thread's value; 0 for a slot not reserved, else nonzero.
int32_t TlsSetValue(uint32_t slot, void* value);
// Releases the slot; values other threads still hold in it are dropped.
int32_t TlsFree(uint32_t slot);

// Called when a thread that has set a value in some slot exits, while its
// values are still readable. The library that owns the slots installs it (the
// filter's attach installs its thread detach) and removes it (null) before it
// is unloaded; the platform layer calls nothing above itself.
using TlsThreadExitHook = void (*)();
void TlsSetThreadExitHook(TlsThreadExitHook hook);
