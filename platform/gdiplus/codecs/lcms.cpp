// Loads lcms2 once, on first use (lcms.h).
#include "platform/gdiplus/codecs/lcms.h"

#include <dlfcn.h>

namespace imaging {

namespace {

template <class F>
bool Bind(F& slot, const char* name, void* library) {
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

const CmsApi* LoadCms() {
    void* library = dlopen(TAVREL_LCMS2_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static CmsApi api;
    const bool bound = Bind(api.CreateContext, "cmsCreateContext", library) &&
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
    if (bound) return &api;
    dlclose(library);
    return nullptr;
}

}  // namespace

const CmsApi* Cms() {
    static const CmsApi* api = LoadCms();
    return api;
}

}  // namespace imaging
