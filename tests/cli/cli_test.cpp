#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support.h"

using namespace testing_support;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

// Runs the command with its output captured, arguments quoted for the shell.
Outcome Tavrel(const std::vector<std::string>& args) {
    TempDir dir;
    std::string command = "'" + std::string(TAVREL_CLI_PATH) + "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " >" + dir.File("out") + " 2>" + dir.File("err") + " </dev/null";
    int raw = std::system(command.c_str());
    auto text = [](const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); };
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, text(ReadFile(dir.File("out"))), text(ReadFile(dir.File("err")))};
}

TEST(Cli, UsageErrorsExitTwoWithAUsageLine) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"only-one"}, {"a", "b", "300", "extra"}, {"a", "b", "abc"}, {"a", "b", "0"}, {"a", "b", "-5"},
        {"a", "b", "99999999999"}, {"--bogus"}, {"a\xff", "b"}};
    for (const auto& args : cases) {
        Outcome r = Tavrel(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("usage: tavrel SRC DST [SIDE]\n"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(Cli, HelpAndVersion) {
    Outcome help = Tavrel({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: tavrel SRC DST [SIDE]"), std::string::npos);
    Outcome version = Tavrel({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tavrel ", 0), 0u);
}

TEST(Cli, FailedConversionExitsOneWithTheMessages) {
    TempDir dir;
    const std::string source = dir.File("n\xC3\xA4me.png");
    Outcome r = Tavrel({source, dir.File("out.jpg"), "300"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Tavrel: " + source + "\nTavrel: hBmp\n");
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(FileExists(dir.File("out.jpg")));
}

}  // namespace
