#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

// The library's defined dynamic symbols, read with nm from binutils.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
    std::set<std::string> names;
    std::string command = "nm -D --defined-only --format=posix '" + library + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return names;
    char line[4096];
    while (fgets(line, sizeof(line), p)) {
        std::string s(line);
        size_t space = s.find(' ');
        if (space != std::string::npos) names.insert(s.substr(0, space));
    }
    pclose(p);
    return names;
}

TEST(Exports, ExactlyTheFiveEntries) {
    std::set<std::string> expected = {"InitConvertSquareJpegImage", "ConvertSquareJpegImage",
                                      "ExitConvertSquareJpegImage", "sum", "_ZN7CTavrelaSERKS_"};
    EXPECT_EQ(DefinedDynamicSymbols(TAVREL_LIBRARY_PATH), expected);
}

}  // namespace
