// Fault injection and resource counters behind the kernel's test controls.
#pragma once

#include <cstdint>

// Counts one operation of a kind; true when it is the one armed to fail.
// *shortBy receives the shortfall to apply (0: fail outright).
bool kernelFaultHit(int32_t kind, int32_t* shortBy);

void kernelCountBlock(int32_t delta);
void kernelCountHandle(int32_t delta);
// Live bytes of kernel blocks change by `delta`; the high-water mark follows.
void kernelCountBytes(int64_t delta);
