// Loads the filter like a plug-in: dlopen, process attach through DllMain
// (a zero answer refuses the filter), entry points by name, and process
// detach before dlclose.
//
// A library is attached once per process however many handles are open on it:
// dlopen hands every handle the same library, whose thread slot and blocks are
// process-wide, so a detach while another handle is still in use would pull
// them from under it. The first open attaches, the last close detaches, and
// the count is kept under a lock so handles open and close from any thread.
#include "kernel/filter_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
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

// Open handles per attached library. Few libraries are ever loaded, so a short
// list does.
struct Attachment {
    void* library;
    int32_t handles;
};
constexpr int MAX_ATTACHED = 8;
Attachment gAttached[MAX_ATTACHED];
std::mutex gAttachLock;

Attachment* findAttachment(void* library) {
    for (Attachment& entry : gAttached)
        if (entry.handles > 0 && entry.library == library) return &entry;
    return nullptr;
}

Attachment* freeAttachment() {
    for (Attachment& entry : gAttached)
        if (entry.handles == 0) return &entry;
    return nullptr;
}

}  // namespace

extern "C" {

KernelFilter* kernelOpenFilter(const char* path) {
    std::string name = path ? path : defaultFilterPath();
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto dllMain = reinterpret_cast<FltDllMainEntry>(dlsym(library, "DllMain"));
    auto* filter = static_cast<KernelFilter*>(std::calloc(1, sizeof(KernelFilter)));
    if (!dllMain || !filter) {
        std::free(filter);
        dlclose(library);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(gAttachLock);
        Attachment* entry = findAttachment(library);
        if (!entry) {
            entry = freeAttachment();
            if (!entry || dllMain(library, 1, nullptr) == 0) {
                std::free(filter);
                dlclose(library);
                return nullptr;
            }
            entry->library = library;
        }
        ++entry->handles;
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
    {
        std::lock_guard<std::mutex> lock(gAttachLock);
        Attachment* entry = findAttachment(filter->library);
        if (entry && --entry->handles == 0) filter->dllMain(filter->library, 0, nullptr);
    }
    dlclose(filter->library);
    std::free(filter);
}

void* kernelFilterEntry(const KernelFilter* filter, const char* name) {
    if (!filter || !name) return nullptr;
    return dlsym(filter->library, name);
}

}  // extern "C"
