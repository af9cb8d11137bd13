// lcms2 for the embedded colour profiles (color.cpp, jpeg.cpp). It is loaded
// on the first picture that carries a profile, not at every start of every
// host: most pictures have none.
#pragma once

#include <lcms2.h>

#include <cstddef>
#include <cstdint>

#include "platform/posix/gdiplus/codecs/opened.h"

#define TAVREL_LCMS2_CALLS(X)                                \
    X(CreateContext, cmsCreateContext, 0)                    \
    X(DeleteContext, cmsDeleteContext, 0)                    \
    X(SetLogErrorHandlerTHR, cmsSetLogErrorHandlerTHR, 0)    \
    X(OpenProfileFromMemTHR, cmsOpenProfileFromMemTHR, 0)    \
    X(Create_sRGBProfileTHR, cmsCreate_sRGBProfileTHR, 0)    \
    X(CloseProfile, cmsCloseProfile, 0)                      \
    X(GetColorSpace, cmsGetColorSpace, 0)                    \
    X(GetDeviceClass, cmsGetDeviceClass, 0)                  \
    X(IsMatrixShaper, cmsIsMatrixShaper, 0)                  \
    X(IsTag, cmsIsTag, 0)                                    \
    X(ReadTag, cmsReadTag, 0)                                \
    X(EvalToneCurveFloat, cmsEvalToneCurveFloat, 0)          \
    X(ReverseToneCurve, cmsReverseToneCurve, 0)              \
    X(FreeToneCurve, cmsFreeToneCurve, 0)                    \
    X(CreateTransformTHR, cmsCreateTransformTHR, 0)          \
    X(DeleteTransform, cmsDeleteTransform, 0)                \
    X(DoTransform, cmsDoTransform, 0)                        \
    X(DoTransformLineStride, cmsDoTransformLineStride, 0)

namespace imaging {

struct CmsApi {
    TAVREL_LCMS2_CALLS(TAVREL_CALL_SLOT)
};

// Null when the library cannot be loaded: then only sRGB profiles pass.
const CmsApi* Cms();

// The lcms2 objects of one conversion from an embedded profile to sRGB, in a
// context of their own that keeps the log handler away from the
// process-wide one. Without lcms2 nothing opens.
class ColorTransform {
public:
    ColorTransform();
    ~ColorTransform();
    ColorTransform(const ColorTransform&) = delete;
    ColorTransform& operator=(const ColorTransform&) = delete;

    // Loads lcms2, then the profile and sRGB; false when any cannot be made.
    // Called once.
    bool Open(const uint8_t* profile, size_t size);
    // Held as plain numbers: a profile header may carry any value, which is
    // no valid value of lcms2's enum types.
    cmsUInt32Number Space() const;
    cmsUInt32Number DeviceClass() const;
    cmsHPROFILE Source() const { return source_; }
    cmsHPROFILE Srgb() const { return srgb_; }
    // From the profile's pixels to sRGB's, perceptual; null when lcms2 cannot.
    cmsHTRANSFORM Create(cmsUInt32Number in, cmsUInt32Number out, cmsUInt32Number flags);
    cmsHTRANSFORM Transform() const { return transform_; }

private:
    const CmsApi* cms_ = nullptr;
    cmsContext ctx_ = nullptr;
    cmsHPROFILE source_ = nullptr;
    cmsHPROFILE srgb_ = nullptr;
    cmsHTRANSFORM transform_ = nullptr;
};

}  // namespace imaging
