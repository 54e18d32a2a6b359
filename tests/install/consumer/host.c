/* A minimal host: opens the installed filter through the kernel's default
 * lookup, resolves its entry points and closes it. */
#include <stdio.h>

#include "tiffilter/filter.h"
#include "tiffilter/kernel.h"

/* Each failed check returns its own status, 1 to 4, so the exit code alone tells which step went
   wrong. */
int main(void) {
    static const char* const entries[] = {"DllMain", "fltInfo", "fltLoad", "fltSave"};
    KernelFilter* filter = kernelOpenFilter(NULL);
    size_t i;
    if (!filter) {
        fprintf(stderr, "kernelOpenFilter(NULL) found no filter\n");
        return 1;
    }
    for (i = 0; i < sizeof entries / sizeof entries[0]; ++i) {
        if (!kernelFilterEntry(filter, entries[i])) {
            fprintf(stderr, "entry point %s did not resolve\n", entries[i]);
            kernelCloseFilter(filter);
            return 2;
        }
    }
    /* Without this check, a lookup that returned non-null for every name would pass the loop
       above. */
    if (kernelFilterEntry(filter, "fltNoSuchEntry")) {
        fprintf(stderr, "an unknown entry point resolved\n");
        kernelCloseFilter(filter);
        return 3;
    }
    kernelCloseFilter(filter);
    /* Must follow the close, because an open filter holds a live block for the loading thread.
       Zero serves as the baseline since this process opens nothing else. */
    if (kernelTestLiveBlocks() != 0 || kernelTestOpenHandles() != 0) {
        fprintf(stderr, "opening and closing the filter left blocks or handles behind\n");
        return 4;
    }
    puts("host: filter opened and closed");
    return 0;
}
