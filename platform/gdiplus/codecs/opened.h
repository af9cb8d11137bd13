// Codec libraries opened on first use rather than at every start of every
// host: a format keeps a table of the calls it makes, filled here once.
#pragma once

#include <dlfcn.h>

#include <cstddef>

namespace imaging {

// One call bound by name into its typed slot; false when it is missing.
template <class F>
bool Bind(F& slot, const char* name, void* library) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

// Opens the libraries named and lets bind(handles) fill `api`; null, with
// every library closed again, when one cannot be opened or lacks a call.
template <class Api, size_t N, class BindAll>
const Api* OpenLibraries(Api& api, const char* const (&sonames)[N], BindAll bind) {
    void* handles[N] = {};
    bool opened = true;
    for (size_t i = 0; i < N && opened; ++i) opened = (handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL));
    if (opened && bind(static_cast<void* const*>(handles))) return &api;
    for (void* h : handles)
        if (h) dlclose(h);
    return nullptr;
}

}  // namespace imaging
