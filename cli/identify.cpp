#include "identify.h"

#include <cstdio>
#include <string>

#include "fdio.h"
#include "probe.h"
#include "reason.h"
#include "results.h"

namespace tavrel_cli {

namespace {

const char* StatusName(const PictureProbe& p) {
    if (p.header == PictureProbe::Header::Invalid && p.noSignature) return "not-a-picture";
    switch (p.header) {
        case PictureProbe::Header::Ok: return "picture";
        case PictureProbe::Header::TooLarge: return "refused";
        case PictureProbe::Header::Invalid: return "damaged";
        case PictureProbe::Header::OutOfMemory: return "out-of-memory";
        case PictureProbe::Header::NotRead: break;
    }
    return "not-read";
}

// The file's line; `picture` says whether the library would decode it.
std::string IdentityLine(const std::string& file, bool& picture) {
    const PictureProbe p = ProbeFile(file);
    picture = p.header == PictureProbe::Header::Ok;
    std::string line = "{\"source\":" + JsonString(file) + ",\"status\":\"" + StatusName(p) + "\",\"format\":" +
                       (p.format ? "\"" + std::string(p.format) + "\"" : std::string("null"));
    if (picture) {
        line += ",\"width\":" + std::to_string(p.width) + ",\"height\":" + std::to_string(p.height) +
                ",\"orientation\":" + std::to_string(p.orientation) +
                ",\"decode_bytes\":" + std::to_string(p.decodeBytes) + ",\"reason\":null,\"text\":null}\n";
        return line;
    }
    // The text a failed load of it would end with, from this same read.
    const char* name = p.refusal != limits::Refusal::None ? limits::RefusalName(p.refusal) : nullptr;
    line += std::string(",\"reason\":") + (name ? "\"" + std::string(name) + "\"" : "null") +
            ",\"text\":" + JsonString(FailureReason(file, "", {"hBmp"}, &p)) + "}\n";
    return line;
}

}  // namespace

int Identify(int count, char** files) {
    // "--" first lets a name start with "-".
    if (count >= 1 && std::string(files[0]) == "--") ++files, --count;
    if (count < 1) {
        std::fputs("tavrel: --identify needs a FILE\nusage: tavrel --identify FILE...\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = 0; i < count; ++i) {
        bool picture = false;
        const std::string line = IdentityLine(files[i], picture);
        if (!WriteAll(1, line.data(), line.size())) return 1;
        if (!picture) status = 1;
    }
    return status;
}

}  // namespace tavrel_cli
