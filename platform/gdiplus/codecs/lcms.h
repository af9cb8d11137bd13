// lcms2 for the embedded colour profiles (color.cpp, jpeg.cpp). It is loaded
// on the first picture that carries a profile, not at every start of every
// host: most pictures have none.
#pragma once

#include <lcms2.h>

namespace imaging {

struct CmsApi {
    decltype(&::cmsCreateContext) CreateContext;
    decltype(&::cmsDeleteContext) DeleteContext;
    decltype(&::cmsSetLogErrorHandlerTHR) SetLogErrorHandlerTHR;
    decltype(&::cmsOpenProfileFromMemTHR) OpenProfileFromMemTHR;
    decltype(&::cmsCreate_sRGBProfileTHR) Create_sRGBProfileTHR;
    decltype(&::cmsCloseProfile) CloseProfile;
    decltype(&::cmsGetColorSpace) GetColorSpace;
    decltype(&::cmsGetDeviceClass) GetDeviceClass;
    decltype(&::cmsIsMatrixShaper) IsMatrixShaper;
    decltype(&::cmsIsTag) IsTag;
    decltype(&::cmsReadTag) ReadTag;
    decltype(&::cmsEvalToneCurveFloat) EvalToneCurveFloat;
    decltype(&::cmsReverseToneCurve) ReverseToneCurve;
    decltype(&::cmsFreeToneCurve) FreeToneCurve;
    decltype(&::cmsCreateTransformTHR) CreateTransformTHR;
    decltype(&::cmsDeleteTransform) DeleteTransform;
    decltype(&::cmsDoTransform) DoTransform;
    decltype(&::cmsDoTransformLineStride) DoTransformLineStride;
};

// Null when the library cannot be loaded: then only sRGB profiles pass.
const CmsApi* Cms();

}  // namespace imaging
