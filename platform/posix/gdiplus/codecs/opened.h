// Codec libraries opened on first use rather than at every start of every
// host. Each library's calls are listed once, as X(slot, symbol, library)
// where library indexes its sonames; the list gives the table of calls
// (TAVREL_CALL_SLOT), the symbols to bind (TAVREL_CALL_NAME), and OpenOnce
// fills the table.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#define TAVREL_CALL_SLOT(slot, symbol, library) decltype(&::symbol) slot;
#define TAVREL_CALL_NAME(slot, symbol, library) {#symbol, library},

namespace imaging {

struct CallName {
    const char* symbol;
    size_t library;  // index into the sonames
};

// Opens the libraries named and binds every call, in the table's order;
// null, with every library closed again, when one cannot be opened or lacks
// a call. The libraries stay open for the life of the process.
template <class Api, size_t Libraries, size_t Calls>
const Api* OpenLibraries(Api& api, const char* const (&sonames)[Libraries], const CallName (&calls)[Calls]) {
    // The table is the list's slots and nothing else; dlsym hands out data
    // pointers the size of a function pointer.
    static_assert(std::is_trivially_copyable_v<Api> && sizeof(Api) == Calls * sizeof(void*));
    void* handles[Libraries] = {};
    bool opened = true;
    for (size_t i = 0; i < Libraries && opened; ++i)
        opened = (handles[i] = dlopen(sonames[i], RTLD_NOW | RTLD_LOCAL));
    void* slots[Calls] = {};
    for (size_t i = 0; i < Calls && opened; ++i) opened = (slots[i] = dlsym(handles[calls[i].library], calls[i].symbol));
    if (opened) {
        std::memcpy(static_cast<void*>(&api), slots, sizeof api);
        return &api;
    }
    for (void* h : handles)
        if (h) dlclose(h);
    return nullptr;
}

// The table of one library, opened at the first call; null from then on
// when it could not be.
template <class Api, size_t Libraries, size_t Calls>
const Api* OpenOnce(const char* const (&sonames)[Libraries], const CallName (&calls)[Calls]) {
    static Api api;
    static const Api* const opened = OpenLibraries(api, sonames, calls);
    return opened;
}

}  // namespace imaging
