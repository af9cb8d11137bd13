#include "names.h"

#include "library.h"

namespace tavrel_cli {

std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

std::string Stem(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string BaseName(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string OutputName(const BatchOptions& o, const std::string& name) {
    return (o.keepExtension ? name : Stem(name)) + o.suffix + ".jpg";
}

std::string NameInFolder(const std::string& folder, const std::string& source) {
    return Join(folder, OutputName(BatchOptions{}, BaseName(source)));
}

bool IsUtf8(const std::string& s) {
    std::u16string ignored;
    return Utf8ToUtf16(s, ignored);
}

}  // namespace tavrel_cli
