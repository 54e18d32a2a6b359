// The kernel's side of a loaded filter library.
#pragma once

#include "tiffilter/filter.h"
#include "tiffilter/kernel_host.h"

struct KernelFilter {
    void* library;
    FltDllMainEntry dllMain;
    FltInfoEntry info;
    FltLoadEntry load;
    FltSaveEntry save;
};
