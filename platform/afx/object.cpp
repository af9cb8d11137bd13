#include <cstdlib>
#include <memory>
#include <new>

#include "platform/afx/afx.h"
#include "platform/seam/seam.h"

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

CGdiObject* CGdiObject::FromHandle(HGDIOBJ hObject) {
    if (!hObject) return nullptr;
    // A small ring of wrappers that never own their handle: enough for a
    // select and the select back that follows it. They live in the thread's
    // own storage and are never destroyed (they own nothing), so no
    // thread-exit destructor is registered: one would keep the library
    // loaded after the host unloads it.
    struct Temp : CGdiObject {};
    constexpr int kSlots = 8;
    struct Slot {
        alignas(Temp) unsigned char storage[sizeof(Temp)];
        bool made;
        Temp* get() { return std::launder(reinterpret_cast<Temp*>(storage)); }
    };
    thread_local Slot slots[kSlots];
    thread_local int next = 0;
    for (Slot& s : slots)
        if (s.made && s.get()->m_hObject == hObject) return s.get();
    Slot& slot = slots[next];
    next = (next + 1) % kSlots;
    if (!slot.made) {
        ::new (slot.storage) Temp;
        slot.made = true;
    }
    slot.get()->m_hObject = hObject;
    return slot.get();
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

void AfxThrowMemoryException() {
    // Built up front: there may be no memory for it later.
    static CMemoryException* const s_memory = [] {
        CMemoryException* e = new CMemoryException;
        if (e) e->m_bAutoDelete = FALSE;
        return e;
    }();
    throw s_memory;
}
