#include <cstdlib>
#include <memory>
#include <new>

#include "platform/afx/afx.h"
#include "platform/kernel/synch.h"
#include "platform/posix/seam/seam.h"

CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), 0xFFFF, nullptr, nullptr};

CRuntimeClass* CObject::GetThisClass() { return &CObject::classCObject; }
CRuntimeClass* CObject::GetRuntimeClass() const { return &CObject::classCObject; }
void CObject::Serialize(CArchive&) {}
void CObject::AssertValid() const {}
void CObject::Dump(CDumpContext&) const {}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
    for (const CRuntimeClass* c = this; c; c = c->GetBaseClass())
        if (c == pBaseClass) return TRUE;
    return FALSE;
}

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const { return GetRuntimeClass()->IsDerivedFrom(pClass); }

void* CObject::operator new(size_t size) noexcept {
    if (SEAM_FAILS("new")) return nullptr;
    return ::operator new(size, std::nothrow);
}

void* CObject::operator new(size_t size, const std::nothrow_t&) noexcept { return CObject::operator new(size); }

void CObject::operator delete(void* p) noexcept { ::operator delete(p); }
void CObject::operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CDC, CObject)
IMPLEMENT_DYNAMIC(CException, CObject)
IMPLEMENT_DYNAMIC(CMemoryException, CException)
IMPLEMENT_DYNAMIC(CFileException, CException)

CGdiObject::~CGdiObject() { DeleteObject(); }

BOOL CGdiObject::Attach(HGDIOBJ hObject) {
    if (!hObject || m_hObject) return FALSE;
    m_hObject = hObject;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ h = m_hObject;
    m_hObject = nullptr;
    return h;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    return ::DeleteObject(Detach());
}

namespace {

// A small ring of wrappers that never own their handle: enough for a select
// and the select back that follows it. Shared by the process behind the
// platform's lock rather than kept per thread: thread storage would cost the
// host a TLS slot at every load of the library (the platform has about a
// thousand), or pin the library with a thread-exit destructor. Never
// destroyed: they own nothing.
struct TempObject : CGdiObject {};
constexpr int kTempSlots = 8;
struct TempSlot {
    alignas(TempObject) unsigned char storage[sizeof(TempObject)];
    bool made;
    TempObject* get() { return std::launder(reinterpret_cast<TempObject*>(storage)); }
};
TempSlot g_tempSlots[kTempSlots];
int g_nextTemp = 0;
SRWLOCK g_tempLock = SRWLOCK_INIT;

}  // namespace

CGdiObject* CGdiObject::FromHandle(HGDIOBJ hObject) {
    if (!hObject) return nullptr;
    AcquireSRWLockExclusive(&g_tempLock);
    TempObject* found = nullptr;
    for (TempSlot& s : g_tempSlots)
        if (s.made && s.get()->m_hObject == hObject) {
            found = s.get();
            break;
        }
    if (!found) {
        TempSlot& slot = g_tempSlots[g_nextTemp];
        g_nextTemp = (g_nextTemp + 1) % kTempSlots;
        if (!slot.made) {
            ::new (slot.storage) TempObject;
            slot.made = true;
        }
        slot.get()->m_hObject = hObject;
        found = slot.get();
    }
    ReleaseSRWLockExclusive(&g_tempLock);
    return found;
}

CDC::~CDC() { DeleteDC(); }

BOOL CDC::Attach(HDC hDC) {
    if (!hDC || m_hDC) return FALSE;
    m_hDC = hDC;
    return TRUE;
}

HDC CDC::Detach() {
    HDC h = m_hDC;
    m_hDC = nullptr;
    return h;
}

BOOL CDC::DeleteDC() {
    if (!m_hDC) return FALSE;
    return ::DeleteDC(Detach());
}

CGdiObject* CDC::SelectGdiObject(HDC hDC, HGDIOBJ h) {
    if (!hDC || !h) return nullptr;
    return CGdiObject::FromHandle(::SelectObject(hDC, h));
}

CGdiObject* CDC::SelectObject(CGdiObject* pObject) {
    if (!pObject) return nullptr;
    return SelectGdiObject(m_hDC, pObject->m_hObject);
}

void AfxThrowFileException(int cause, LONG osError) {
    CFileException* e = new (std::nothrow) CFileException(cause, osError);
    if (!e) AfxThrowMemoryException();
    throw e;
}

namespace {

// Thrown when memory runs out: it exists before then, needs no memory and is
// never deleted. Constant-initialised, so no guard stands before it (some
// run-times create a lock for the first guarded static of each load and
// never free it).
struct LastingMemoryException : CMemoryException {
    constexpr LastingMemoryException() { m_bAutoDelete = FALSE; }
};
constinit LastingMemoryException g_memoryException;

}  // namespace

void AfxThrowMemoryException() { throw static_cast<CMemoryException*>(&g_memoryException); }
