// Loads the filter like a plug-in: dlopen, process attach through DllMain
// (a zero answer refuses the filter), entry points by name, and process
// detach before dlclose.
#include "kernel/filter_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* FILTER_LIBRARY = "libtiffilter.so";

// The filter installed beside this kernel library; the loader's search path
// when the kernel's own location is unknown.
std::string defaultFilterPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&kernelOpenFilter), &info) && info.dli_fname) {
        std::string own = info.dli_fname;
        size_t slash = own.rfind('/');
        if (slash != std::string::npos) return own.substr(0, slash + 1) + FILTER_LIBRARY;
    }
    return FILTER_LIBRARY;
}

}  // namespace

extern "C" {

KernelFilter* kernelOpenFilter(const char* path) {
    std::string name = path ? path : defaultFilterPath();
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto dllMain = reinterpret_cast<FltDllMainEntry>(dlsym(library, "DllMain"));
    if (!dllMain || dllMain(library, 1, nullptr) == 0) {
        dlclose(library);
        return nullptr;
    }
    auto* filter = static_cast<KernelFilter*>(std::calloc(1, sizeof(KernelFilter)));
    if (!filter) {
        dllMain(library, 0, nullptr);
        dlclose(library);
        return nullptr;
    }
    filter->library = library;
    filter->dllMain = dllMain;
    filter->info = reinterpret_cast<FltInfoEntry>(dlsym(library, "fltInfo"));
    filter->load = reinterpret_cast<FltLoadEntry>(dlsym(library, "fltLoad"));
    filter->save = reinterpret_cast<FltSaveEntry>(dlsym(library, "fltSave"));
    return filter;
}

void kernelCloseFilter(KernelFilter* filter) {
    if (!filter) return;
    filter->dllMain(filter->library, 0, nullptr);
    dlclose(filter->library);
    std::free(filter);
}

void* kernelFilterEntry(const KernelFilter* filter, const char* name) {
    if (!filter || !name) return nullptr;
    return dlsym(filter->library, name);
}

}  // extern "C"
