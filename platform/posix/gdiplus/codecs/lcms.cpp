// Loads lcms2 once, on first use, and owns one conversion's objects (lcms.h).
#include "platform/posix/gdiplus/codecs/lcms.h"

#include "platform/posix/seam/seam.h"

namespace imaging {

namespace {

void SilentLog(cmsContext, cmsUInt32Number, const char*) {}

}  // namespace

const CmsApi* Cms() {
    // Tests make the library look absent, as on a system without it.
    if (SEAM_FAILS("dlopen lcms2")) return nullptr;
    static const CallName kCalls[] = {TAVREL_LCMS2_CALLS(TAVREL_CALL_NAME)};
    return OpenOnce<CmsApi>({TAVREL_LCMS2_SONAME}, kCalls);
}

ColorTransform::ColorTransform() = default;

ColorTransform::~ColorTransform() {
    if (transform_) cms_->DeleteTransform(transform_);
    if (source_) cms_->CloseProfile(source_);
    if (srgb_) cms_->CloseProfile(srgb_);
    if (ctx_) cms_->DeleteContext(ctx_);
}

bool ColorTransform::Open(const uint8_t* profile, size_t size) {
    // lcms2 is loaded here, not at construction: a picture without a
    // profile must not load it.
    cms_ = Cms();
    if (!cms_) return false;
    ctx_ = cms_->CreateContext(nullptr, nullptr);
    if (!ctx_) return false;
    cms_->SetLogErrorHandlerTHR(ctx_, SilentLog);
    source_ = cms_->OpenProfileFromMemTHR(ctx_, profile, cmsUInt32Number(size));
    srgb_ = cms_->Create_sRGBProfileTHR(ctx_);
    return source_ && srgb_;
}

cmsUInt32Number ColorTransform::Space() const { return cmsUInt32Number(cms_->GetColorSpace(source_)); }

cmsUInt32Number ColorTransform::DeviceClass() const { return cmsUInt32Number(cms_->GetDeviceClass(source_)); }

cmsHTRANSFORM ColorTransform::Create(cmsUInt32Number in, cmsUInt32Number out, cmsUInt32Number flags) {
    transform_ = cms_->CreateTransformTHR(ctx_, source_, in, srgb_, out, INTENT_PERCEPTUAL, flags);
    return transform_;
}

}  // namespace imaging
