#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/posix/kernel/pages.h"
#include "platform/ole/objidl.h"
#include "platform/posix/seam/seam.h"

namespace {

// The block a stream grows: its bytes and its size.
struct GlobalBlock {
    BYTE* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

class MemoryStream final : public IStream {
public:
    explicit MemoryStream(GlobalBlock* block, bool deleteOnRelease) : block_(block), deleteOnRelease_(deleteOnRelease) {
        SEAM_ADJUST("ole.streams", 1);
    }

    HRESULT QueryInterface(const IID&, void** ppvObject) override {
        if (ppvObject) *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) {
            if (deleteOnRelease_) {
                pages::Free(block_->data, block_->capacity);
                delete block_;
            }
            SEAM_ADJUST("ole.streams", -1);
            delete this;
        }
        return left;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return E_POINTER;
        if (SEAM_FAILS("IStream::Read")) return STG_E_READFAULT;
        size_t left = position_ < block_->size ? block_->size - position_ : 0;
        size_t n = cb < left ? cb : left;
        if (n) std::memcpy(pv, block_->data + position_, n);
        position_ += n;
        if (pcbRead) *pcbRead = ULONG(n);
        return n == cb ? S_OK : S_FALSE;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return E_POINTER;
        if (SEAM_FAILS("IStream::Write")) return STG_E_MEDIUMFULL;
        size_t end = position_ + cb;
        if (end > block_->capacity && !Grow(end)) return STG_E_MEDIUMFULL;
        if (position_ > block_->size) std::memset(block_->data + block_->size, 0, position_ - block_->size);
        if (cb) std::memcpy(block_->data + position_, pv, cb);
        position_ = end;
        if (end > block_->size) block_->size = end;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
        if (SEAM_FAILS("IStream::Seek")) return STG_E_INVALIDFUNCTION;
        LONGLONG base;
        switch (dwOrigin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = LONGLONG(position_); break;
            case STREAM_SEEK_END: base = LONGLONG(block_->size); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        LONGLONG target = base + dlibMove.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position_ = size_t(target);
        if (plibNewPosition) plibNewPosition->QuadPart = ULONGLONG(target);
        return S_OK;
    }

    HRESULT SetSize(ULARGE_INTEGER libNewSize) override {
        size_t n = size_t(libNewSize.QuadPart);
        if (n > block_->capacity && !Grow(n)) return STG_E_MEDIUMFULL;
        if (n > block_->size) std::memset(block_->data + block_->size, 0, n - block_->size);
        block_->size = n;
        return S_OK;
    }

    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }

    HRESULT Stat(STATSTG* pstatstg, DWORD) override {
        if (!pstatstg) return E_POINTER;
        if (SEAM_FAILS("IStream::Stat")) return STG_E_INVALIDFUNCTION;
        std::memset(pstatstg, 0, sizeof(*pstatstg));
        pstatstg->type = STGTY_STREAM;
        pstatstg->cbSize.QuadPart = block_->size;
        return S_OK;
    }

    HRESULT Clone(IStream** ppstm) override {
        if (ppstm) *ppstm = nullptr;
        return E_NOTIMPL;
    }

    GlobalBlock* block() const { return block_; }

private:
    ~MemoryStream() = default;

    bool Grow(size_t needed) {
        size_t capacity = block_->capacity ? block_->capacity : 4096;
        while (capacity < needed) {
            if (capacity > (SIZE_MAX / 2)) return false;
            capacity *= 2;
        }
        // Large blocks come from the pixel-block pool: a whole source file
        // takes pages it kept, and its pages serve the picture's copy next.
        void* p;
        if (capacity < pages::kMapFrom) {
            p = std::realloc(block_->data, capacity);
            if (!p) return false;
        } else {
            p = pages::Allocate(capacity, false);
            if (!p) return false;
            if (block_->data) std::memcpy(p, block_->data, block_->size);
            pages::Free(block_->data, block_->capacity);
        }
        block_->data = static_cast<BYTE*>(p);
        block_->capacity = capacity;
        return true;
    }

    GlobalBlock* block_;
    bool deleteOnRelease_;
    std::atomic<ULONG> refs_{1};
    size_t position_ = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL hGlobal, BOOL fDeleteOnRelease, IStream** ppstm) {
    if (!ppstm) return E_INVALIDARG;
    *ppstm = nullptr;
    if (SEAM_FAILS("CreateStreamOnHGlobal")) return E_OUTOFMEMORY;
    GlobalBlock* block = static_cast<GlobalBlock*>(hGlobal);
    bool own = !block;
    if (own) {
        block = new (std::nothrow) GlobalBlock;
        if (!block) return E_OUTOFMEMORY;
    }
    auto* stream = new (std::nothrow) MemoryStream(block, own ? true : fDeleteOnRelease != FALSE);
    if (!stream) {
        if (own) delete block;
        return E_OUTOFMEMORY;
    }
    *ppstm = stream;
    return S_OK;
}

HRESULT GetHGlobalFromStream(IStream* pstm, HGLOBAL* phglobal) {
    if (!pstm || !phglobal) return E_INVALIDARG;
    if (SEAM_FAILS("GetHGlobalFromStream")) return E_INVALIDARG;
    *phglobal = static_cast<MemoryStream*>(pstm)->block();
    return S_OK;
}

LPVOID GlobalLock(HGLOBAL hMem) { return hMem ? static_cast<GlobalBlock*>(hMem)->data : nullptr; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }
size_t GlobalSize(HGLOBAL hMem) { return hMem ? static_cast<GlobalBlock*>(hMem)->size : 0; }
