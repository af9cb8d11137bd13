// Framework stand-in: run-time classes, GDI-object and device-context
// wrappers, strings, files, exceptions and message boxes.
#pragma once

#include <new>
#include <string>

#include "platform/gdi/wingdi.h"
#include "platform/kernel/fileapi.h"
#include "platform/kernel/heap.h"
#include "platform/user/winuser.h"
#include "platform/wintypes.h"

class CObject;
class CArchive;
class CDumpContext;

struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    UINT m_wSchema;
    CObject* (*m_pfnCreateObject)();
    CRuntimeClass* (*m_pfnGetBaseClass)();

    CRuntimeClass* GetBaseClass() const { return m_pfnGetBaseClass ? m_pfnGetBaseClass() : nullptr; }
    BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;
};

#define RUNTIME_CLASS(class_name) (class_name::GetThisClass())

#define DECLARE_DYNAMIC(class_name)              \
public:                                          \
    static CRuntimeClass class##class_name;      \
    static CRuntimeClass* GetThisClass();        \
    CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_DYNAMIC(class_name, base_class_name)                                                     \
    CRuntimeClass* class_name::GetThisClass() { return &class_name::class##class_name; }                  \
    CRuntimeClass class_name::class##class_name = {#class_name, sizeof(class class_name), 0xFFFF, nullptr, \
                                                   &base_class_name::GetThisClass};                        \
    CRuntimeClass* class_name::GetRuntimeClass() const { return &class_name::class##class_name; }

// Root class. Objects come from the framework's new, which yields no object
// (a null pointer) when memory runs out, instead of throwing.
class CObject {
public:
    virtual CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    virtual void Serialize(CArchive& ar);
    virtual void AssertValid() const;
    virtual void Dump(CDumpContext& dc) const;

    BOOL IsKindOf(const CRuntimeClass* pClass) const;

    static CRuntimeClass classCObject;
    static CRuntimeClass* GetThisClass();

    static void* operator new(size_t size) noexcept;
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;

protected:
    CObject() = default;

private:
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
};

// Wrapper of one graphics object handle; deletes it on destruction.
class CGdiObject : public CObject {
    DECLARE_DYNAMIC(CGdiObject)
public:
    CGdiObject() = default;
    ~CGdiObject() override;

    HGDIOBJ m_hObject = nullptr;

    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL Attach(HGDIOBJ hObject);
    HGDIOBJ Detach();
    BOOL DeleteObject();

    // Temporary wrapper for a handle the caller does not own (as SelectObject
    // returns it); it never deletes the handle. Valid until a few more
    // FromHandle calls are made in the process.
    static CGdiObject* FromHandle(HGDIOBJ hObject);
};

// Wrapper of one device context; deletes it on destruction.
class CDC : public CObject {
    DECLARE_DYNAMIC(CDC)
public:
    CDC() = default;
    ~CDC() override;

    HDC m_hDC = nullptr;

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL Attach(HDC hDC);
    HDC Detach();
    BOOL DeleteDC();

    CGdiObject* SelectObject(CGdiObject* pObject);
    CGdiObject* SelectGdiObject(HDC hDC, HGDIOBJ h);
};

// UTF-16 string, as the host passes paths.
class CString {
public:
    CString() = default;
    CString(LPCWSTR psz) : m_str(psz ? psz : TEXT("")) {}
    CString(const CString&) = default;
    CString& operator=(const CString&) = default;
    ~CString() = default;

    operator LPCWSTR() const { return m_str.c_str(); }
    int GetLength() const { return int(m_str.size()); }
    bool IsEmpty() const { return m_str.empty(); }
    LPCWSTR GetString() const { return m_str.c_str(); }

private:
    std::basic_string<WCHAR> m_str;
};

// UTF-16 to a file name's bytes (UTF-8) without the process locale. A lone
// U+DC80..U+DCFF is the byte 0x80..0xFF of a name that is not UTF-8, as
// hosts hold such names (Python's surrogateescape); any other lone
// surrogate makes the string unusable: false.
bool Utf16ToUtf8(LPCWSTR text, std::string& out);
// Its inverse for names the file system hands back: each byte that is not
// part of a UTF-8 sequence becomes U+DC80..U+DCFF. False on a NUL byte.
bool Utf8ToUtf16(const std::string& name, std::basic_string<WCHAR>& out);
// For display only: ill-formed units become U+FFFD.
std::string Utf16ToUtf8Lossy(LPCWSTR text);

class CException : public CObject {
    DECLARE_DYNAMIC(CException)
public:
    // Exceptions are thrown by pointer; the catcher calls Delete.
    void Delete() {
        if (m_bAutoDelete) delete this;
    }
    BOOL m_bAutoDelete = TRUE;
};

class CMemoryException : public CException {
    DECLARE_DYNAMIC(CMemoryException)
};

class CFileException : public CException {
    DECLARE_DYNAMIC(CFileException)
public:
    enum { none = 0, genericException = 1, fileNotFound, badPath, tooManyOpenFiles, accessDenied,
           invalidFile, removeCurrentDir, directoryFull, badSeek, hardIO, sharingViolation,
           lockViolation, diskFull, endOfFile };
    explicit CFileException(int cause = none, LONG osError = -1) : m_cause(cause), m_lOsError(osError) {}
    int m_cause;
    LONG m_lOsError;
};

// Raises the framework's exceptions (as the framework throws them: by pointer).
[[noreturn]] void AfxThrowFileException(int cause, LONG osError);
[[noreturn]] void AfxThrowMemoryException();

struct CFileStatus {
    LONGLONG m_ctime = 0;
    LONGLONG m_mtime = 0;
    LONGLONG m_atime = 0;
    ULONGLONG m_size = 0;
    BYTE m_attribute = 0;
};

class CFile : public CObject {
    DECLARE_DYNAMIC(CFile)
public:
    // Files are only read through the framework (the save has its own
    // calls), so opening for reading is all it offers.
    enum OpenFlags : UINT {
        modeRead = 0x0000,
        typeBinary = 0x8000,
    };

    CFile() = default;
    ~CFile() override;

    static BOOL GetStatus(LPCWSTR lpszFileName, CFileStatus& rStatus, void* pTM = nullptr);

    virtual BOOL Open(LPCWSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr);
    virtual UINT Read(void* lpBuf, UINT nCount);
    virtual void Close();
    virtual void Abort();

#ifdef _WIN32
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
#else
    int m_hFile = -1;
#endif
};

int AfxMessageBox(LPCWSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
