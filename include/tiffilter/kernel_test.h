/* The kernel's test controls: fault injection (the nth allocation, read,
 * write, seek or open fails or comes up short) and resource counters, with a
 * high-water mark of the bytes the kernel has handed out.
 * Usable from C. */
#ifndef TIFFILTER_KERNEL_TEST_H
#define TIFFILTER_KERNEL_TEST_H

#include <stdint.h>

#include "tiffilter/kernel_services.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Test controls ----------------------------------------------------------- */

enum KernelFaultKind {
    KERNEL_FAULT_ALLOC = 0,
    KERNEL_FAULT_READ = 1,
    KERNEL_FAULT_WRITE = 2,
    KERNEL_FAULT_SEEK = 3,
    KERNEL_FAULT_OPEN = 4,
    KERNEL_FAULT_KINDS = 5
};

/* Makes the nth operation of a kind (counted from 1 after the call) fail. For reads
 * and writes, `shortBy` > 0 makes it come up that many bytes short instead. nth 0
 * disarms the kind. */
KERNEL_API void kernelTestFailNth(int32_t kind, int32_t nth, int32_t shortBy);
/* Disarms every fault and restarts the operation counters. */
KERNEL_API void kernelTestReset(void);
/* Operations of a kind since the last reset. */
KERNEL_API int32_t kernelTestOperationCount(int32_t kind);
/* Live blocks (allocations not yet freed) and open file handles. */
KERNEL_API int32_t kernelTestLiveBlocks(void);
KERNEL_API int32_t kernelTestOpenHandles(void);
/* Bytes of live kernel blocks, and the most there were at once since the
 * last restart of the mark (the mark starts afresh at the live bytes). */
KERNEL_API int64_t kernelTestLiveBytes(void);
KERNEL_API int64_t kernelTestPeakBytes(void);
KERNEL_API void kernelTestRestartPeakBytes(void);

#ifdef __cplusplus
}
#endif

#endif
