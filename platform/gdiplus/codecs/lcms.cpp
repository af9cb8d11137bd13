// Loads lcms2 once, on first use (lcms.h).
#include "platform/gdiplus/codecs/lcms.h"

#include "platform/gdiplus/codecs/opened.h"
#include "platform/seam/seam.h"

namespace imaging {

namespace {

const CmsApi* LoadCms() {
    static CmsApi api;
    return OpenLibraries(api, {TAVREL_LCMS2_SONAME}, [](void* const* lib) {
        void* library = lib[0];
        return Bind(api.CreateContext, "cmsCreateContext", library) &&
               Bind(api.DeleteContext, "cmsDeleteContext", library) &&
               Bind(api.SetLogErrorHandlerTHR, "cmsSetLogErrorHandlerTHR", library) &&
               Bind(api.OpenProfileFromMemTHR, "cmsOpenProfileFromMemTHR", library) &&
               Bind(api.Create_sRGBProfileTHR, "cmsCreate_sRGBProfileTHR", library) &&
               Bind(api.CloseProfile, "cmsCloseProfile", library) &&
               Bind(api.GetColorSpace, "cmsGetColorSpace", library) &&
               Bind(api.GetDeviceClass, "cmsGetDeviceClass", library) &&
               Bind(api.IsMatrixShaper, "cmsIsMatrixShaper", library) &&
               Bind(api.IsTag, "cmsIsTag", library) &&
               Bind(api.ReadTag, "cmsReadTag", library) &&
               Bind(api.EvalToneCurveFloat, "cmsEvalToneCurveFloat", library) &&
               Bind(api.ReverseToneCurve, "cmsReverseToneCurve", library) &&
               Bind(api.FreeToneCurve, "cmsFreeToneCurve", library) &&
               Bind(api.CreateTransformTHR, "cmsCreateTransformTHR", library) &&
               Bind(api.DeleteTransform, "cmsDeleteTransform", library) &&
               Bind(api.DoTransform, "cmsDoTransform", library) &&
               Bind(api.DoTransformLineStride, "cmsDoTransformLineStride", library);
    });
}

}  // namespace

const CmsApi* Cms() {
    // Tests make the library look absent, as on a system without it.
    if (SEAM_FAILS("dlopen lcms2")) return nullptr;
    static const CmsApi* api = LoadCms();
    return api;
}

}  // namespace imaging
