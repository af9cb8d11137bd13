// The library's own lookup of its unwind tables (Windows build). The linked
// run-time keeps a registry of them behind a lock whose semaphore it creates
// at every load and never closes: a host that loads and unloads the library
// would lose a handle each time. This module has one table (its .eh_frame,
// which its start-up code hands over at load) and it never changes while
// the module is loaded, so it is searched in place with no lock. Exceptions
// are only for failures, so a straight search is fast enough.
//
// Defining these three names keeps the run-time's registry out of the link;
// a duplicate-symbol error at link time says something else still needs it.
#include <cstdint>
#include <cstring>

namespace {

const unsigned char* g_frames = nullptr;
const void* g_object = nullptr;

// Pointer encodings of the unwind tables.
enum : unsigned char {
    kAbsPtr = 0x00,
    kUleb128 = 0x01,
    kUdata2 = 0x02,
    kUdata4 = 0x03,
    kUdata8 = 0x04,
    kSleb128 = 0x09,
    kSdata2 = 0x0A,
    kSdata4 = 0x0B,
    kSdata8 = 0x0C,
    kPcRel = 0x10,
    kAligned = 0x50,
    kIndirect = 0x80,
    kOmit = 0xFF,
};

uintptr_t ReadUleb(const unsigned char*& p) {
    uintptr_t value = 0;
    unsigned shift = 0;
    unsigned char byte;
    do {
        byte = *p++;
        if (shift < 8 * sizeof value) value |= uintptr_t(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    return value;
}

intptr_t ReadSleb(const unsigned char*& p) {
    uintptr_t value = 0;
    unsigned shift = 0;
    unsigned char byte;
    do {
        byte = *p++;
        if (shift < 8 * sizeof value) value |= uintptr_t(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 8 * sizeof value && (byte & 0x40)) value |= ~uintptr_t(0) << shift;
    return intptr_t(value);
}

template <typename T>
uintptr_t Load(const unsigned char*& p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return uintptr_t(v);
}

// Reads a pointer of `encoding` at p, moving past it; `raw` is the value
// before its base is applied. False for an encoding this table cannot hold.
bool ReadEncoded(unsigned char encoding, const unsigned char*& p, uintptr_t& value, uintptr_t& raw) {
    if (encoding == kOmit) return false;
    const unsigned char* field = p;
    if ((encoding & 0x70) == kAligned) {
        const uintptr_t at = (uintptr_t(p) + sizeof(void*) - 1) & ~uintptr_t(sizeof(void*) - 1);
        p = reinterpret_cast<const unsigned char*>(at);
        raw = value = Load<uintptr_t>(p);
        return true;
    }
    switch (encoding & 0x0F) {
        case kAbsPtr: raw = Load<uintptr_t>(p); break;
        case kUleb128: raw = ReadUleb(p); break;
        case kUdata2: raw = Load<uint16_t>(p); break;
        case kUdata4: raw = Load<uint32_t>(p); break;
        case kUdata8: raw = uintptr_t(Load<uint64_t>(p)); break;
        case kSleb128: raw = uintptr_t(ReadSleb(p)); break;
        case kSdata2: raw = uintptr_t(intptr_t(int16_t(Load<uint16_t>(p)))); break;
        case kSdata4: raw = uintptr_t(intptr_t(int32_t(Load<uint32_t>(p)))); break;
        case kSdata8: raw = uintptr_t(Load<uint64_t>(p)); break;
        default: return false;
    }
    // Text and data bases are those of a table registered without them: none.
    value = raw;
    if ((encoding & 0x70) == kPcRel) value += uintptr_t(field);
    if (raw && (encoding & kIndirect)) value = *reinterpret_cast<const uintptr_t*>(value);
    return true;
}

// The encoding of the code addresses in the entries of `cie`.
unsigned char AddressEncoding(const unsigned char* cie) {
    const unsigned char version = cie[8];
    const char* augmentation = reinterpret_cast<const char*>(cie + 9);
    if (augmentation[0] != 'z') return kAbsPtr;
    const unsigned char* p = cie + 9 + std::strlen(augmentation) + 1;
    if (version >= 4) {
        if (p[0] != sizeof(void*) || p[1] != 0) return kOmit;
        p += 2;
    }
    ReadUleb(p);  // code alignment
    ReadSleb(p);  // data alignment
    if (version == 1)
        ++p;  // return address register
    else
        ReadUleb(p);
    ReadUleb(p);  // augmentation data length
    for (const char* a = augmentation + 1; *a; ++a) {
        if (*a == 'R') return *p;
        if (*a == 'P') {
            uintptr_t value, raw;
            if (!ReadEncoded(*p++ & 0x7F, p, value, raw)) return kOmit;
        } else if (*a == 'L') {
            ++p;
        } else if (*a != 'S' && *a != 'B') {
            return kAbsPtr;
        }
    }
    return kAbsPtr;
}

}  // namespace

// The run-time's view of what a lookup yields.
struct dwarf_eh_bases {
    void* tbase;
    void* dbase;
    void* func;
};

extern "C" {

void __register_frame_info(const void* begin, void* object) {
    const unsigned char* frames = static_cast<const unsigned char*>(begin);
    if (!frames || (frames[0] | frames[1] | frames[2] | frames[3]) == 0) return;
    g_frames = frames;
    g_object = object;
}

void* __deregister_frame_info(const void* begin) {
    if (!begin || begin != g_frames) return nullptr;
    g_frames = nullptr;
    return const_cast<void*>(g_object);
}

// The entry of the unwind table that covers `pc`, or null.
const void* _Unwind_Find_FDE(void* pc, dwarf_eh_bases* bases) {
    const uintptr_t at = uintptr_t(pc);
    const unsigned char* cachedCie = nullptr;
    unsigned char encoding = kAbsPtr;
    for (const unsigned char* p = g_frames; p;) {
        uint32_t length;
        std::memcpy(&length, p, 4);
        if (length == 0 || length == 0xFFFFFFFFu) break;  // the end (64-bit lengths never occur here)
        const unsigned char* entry = p;
        p += 4 + length;
        int32_t cieOffset;
        std::memcpy(&cieOffset, entry + 4, 4);
        if (cieOffset == 0) continue;  // a CIE
        const unsigned char* cie = entry + 4 - cieOffset;
        if (cie != cachedCie) {
            cachedCie = cie;
            encoding = AddressEncoding(cie);
        }
        const unsigned char* q = entry + 8;
        uintptr_t begin, raw, range, rangeRaw;
        if (!ReadEncoded(encoding, q, begin, raw) || !ReadEncoded(encoding & 0x0F, q, range, rangeRaw)) continue;
        if (raw == 0) continue;  // a function the linker dropped
        if (at >= begin && at - begin < range) {
            bases->tbase = nullptr;
            bases->dbase = nullptr;
            bases->func = reinterpret_cast<void*>(begin);
            return entry;
        }
    }
    return nullptr;
}

}  // extern "C"
