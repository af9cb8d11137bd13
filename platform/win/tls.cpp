// The library's own storage of thread-local variables (Windows build). The
// compiler keeps such variables (the C++ run-time's exception state among
// them) through an emulation in its run-time that takes a TLS slot and a
// semaphore at the first use after each load and hands neither back: a
// host that loads and unloads the library would run out of TLS slots after
// about a thousand cycles. Here one slot holds each thread's block of
// variables; a thread's block goes when the thread ends, and the slot and
// every block still held go at unload.
//
// Defining these two names keeps the run-time's emulation out of the link.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/win/runtime.h"

namespace {

// A compiler-made description of one thread-local variable.
struct EmulatedVariable {
    uintptr_t size;
    uintptr_t align;
    uintptr_t index;  // 1-based, given at first use; 0 until then
    const void* initial;
};

// One thread's variables, linked into the list of all threads' blocks.
struct Block {
    Block* prev;
    Block* next;
    uintptr_t count;
    void** values;  // count entries, by index - 1
};

SRWLOCK g_lock = SRWLOCK_INIT;
DWORD g_slot = TLS_OUT_OF_INDEXES;
uintptr_t g_indices = 0;
Block* g_blocks = nullptr;

void* NewValue(const EmulatedVariable* v) {
    const uintptr_t align = v->align > sizeof(void*) ? v->align : sizeof(void*);
    // Room for the alignment and for the pointer that free needs, before it.
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(v->size + align + sizeof(void*)));
    if (!raw) std::abort();  // as the run-time's own emulation does
    const uintptr_t at = (uintptr_t(raw) + sizeof(void*) + align - 1) & ~(align - 1);
    reinterpret_cast<void**>(at)[-1] = raw;
    void* value = reinterpret_cast<void*>(at);
    if (v->initial)
        std::memcpy(value, v->initial, v->size);
    else
        std::memset(value, 0, v->size);
    return value;
}

void FreeBlock(Block* block) {
    for (uintptr_t i = 0; i < block->count; ++i)
        if (block->values[i]) std::free(static_cast<void**>(block->values[i])[-1]);
    std::free(block->values);
    std::free(block);
}

// Takes `block` out of the list; the lock is held.
void Unlink(Block* block) {
    if (block->prev) block->prev->next = block->next;
    if (block->next) block->next->prev = block->prev;
    if (g_blocks == block) g_blocks = block->next;
}

}  // namespace

extern "C" {

// The compiler declares both with untyped pointers and word-sized counts.
void __emutls_register_common(void* object, unsigned size, unsigned align, void* initial) {
    EmulatedVariable* v = static_cast<EmulatedVariable*>(object);
    if (v->size < size) {
        v->size = size;
        v->initial = nullptr;
    }
    if (v->align < align) v->align = align;
    if (initial && size == v->size) v->initial = initial;
}

void* __emutls_get_address(void* object) {
    EmulatedVariable* v = static_cast<EmulatedVariable*>(object);
    uintptr_t index = __atomic_load_n(&v->index, __ATOMIC_ACQUIRE);
    DWORD slot = __atomic_load_n(&g_slot, __ATOMIC_ACQUIRE);
    if (index == 0 || slot == TLS_OUT_OF_INDEXES) {
        AcquireSRWLockExclusive(&g_lock);
        if (g_slot == TLS_OUT_OF_INDEXES) __atomic_store_n(&g_slot, TlsAlloc(), __ATOMIC_RELEASE);
        slot = g_slot;
        index = v->index;
        if (index == 0) __atomic_store_n(&v->index, index = ++g_indices, __ATOMIC_RELEASE);
        ReleaseSRWLockExclusive(&g_lock);
        if (slot == TLS_OUT_OF_INDEXES) std::abort();
    }
    // TlsGetValue clears the thread's last error, which a caller may be
    // about to read (a failed call, then a thrown exception).
    const DWORD lastError = GetLastError();
    Block* block = static_cast<Block*>(TlsGetValue(slot));
    if (!block) {
        block = static_cast<Block*>(std::calloc(1, sizeof(Block)));
        if (!block) std::abort();
        AcquireSRWLockExclusive(&g_lock);
        block->next = g_blocks;
        if (g_blocks) g_blocks->prev = block;
        g_blocks = block;
        ReleaseSRWLockExclusive(&g_lock);
        TlsSetValue(slot, block);
    }
    SetLastError(lastError);
    if (block->count < index) {
        void** values = static_cast<void**>(std::realloc(block->values, index * sizeof(void*)));
        if (!values) std::abort();
        for (uintptr_t i = block->count; i < index; ++i) values[i] = nullptr;
        block->values = values;
        block->count = index;
    }
    void*& value = block->values[index - 1];
    if (!value) value = NewValue(v);
    return value;
}

}  // extern "C"

namespace runtime {

void ReleaseThreadVariables() {
    const DWORD slot = __atomic_load_n(&g_slot, __ATOMIC_ACQUIRE);
    if (slot == TLS_OUT_OF_INDEXES) return;
    Block* block = static_cast<Block*>(TlsGetValue(slot));
    if (!block) return;
    TlsSetValue(slot, nullptr);
    AcquireSRWLockExclusive(&g_lock);
    Unlink(block);
    ReleaseSRWLockExclusive(&g_lock);
    FreeBlock(block);
}

void ReleaseAllThreadVariables() {
    AcquireSRWLockExclusive(&g_lock);
    while (g_blocks) {
        Block* block = g_blocks;
        Unlink(block);
        FreeBlock(block);
    }
    if (g_slot != TLS_OUT_OF_INDEXES) TlsFree(g_slot);
    __atomic_store_n(&g_slot, TLS_OUT_OF_INDEXES, __ATOMIC_RELEASE);
    ReleaseSRWLockExclusive(&g_lock);
}

}  // namespace runtime
