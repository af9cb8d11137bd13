// Batch mode of the built tavrel, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

using namespace testing_support;

namespace {

struct Result {
    int status = -1;
    std::string err;
};

std::string Slurp(const std::string& path) {
    auto v = ReadFile(path);
    return std::string(v.begin(), v.end());
}

// Starts tavrel with the arguments in `cwd`, standard error into `errFile`
// and standard input from `inFile` (or /dev/null).
pid_t Start(const std::vector<std::string>& args, const std::string& errFile, const std::string& cwd = "",
            const std::string& inFile = "/dev/null") {
    std::vector<char*> argv;
    std::string program = TAVREL_CLI_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        int in = open(inFile.c_str(), O_RDONLY);
        int out = open("/dev/null", O_WRONLY);
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

Result Tavrel(const std::vector<std::string>& args, const std::string& cwd = "", const std::string& inFile = "/dev/null") {
    TempDir logs;
    Result r;
    r.status = Wait(Start(args, logs.File("err"), cwd, inFile));
    r.err = Slurp(logs.File("err"));
    return r;
}

size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void Bmp(const std::string& path, int w, int h, Rgb colour) {
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, MakeBmp24(w, h, [&](int, int) { return colour; }));
}

// A picture that takes the converter about a second: long enough to time
// out or be killed in the middle of.
void SlowPicture(const std::string& path) {
    static const std::vector<uint8_t> bytes = MakePng(4000, 4000, [](int, int) { return Rgba{90, 160, 90, 255}; });
    ASSERT_FALSE(bytes.empty());
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, bytes);
}

// Every regular file under `root`, as paths relative to it.
std::set<std::string> Files(const std::string& root, const std::string& rel = "") {
    std::set<std::string> out;
    DIR* d = opendir((root + rel).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        std::string path = root + rel + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (const auto& f : Files(root, rel + "/" + name)) out.insert(f);
        } else {
            out.insert((rel + "/" + name).substr(1));
        }
    }
    closedir(d);
    return out;
}

void ExpectSquare(const std::string& path, int side, Rgb centre) {
    Decoded d;
    ASSERT_TRUE(DecodeFile(path, d)) << path;
    EXPECT_EQ(d.width, side) << path;
    EXPECT_EQ(d.height, side) << path;
    EXPECT_LE(Distance(d.At(side / 2, side / 2), centre), 8) << path;
}

const Rgb kRed{220, 30, 30}, kBlue{20, 40, 200}, kGreen{30, 180, 60};

TEST(Batch, MirrorsFoldersWithTheSuffixAndOffersEveryRegularFile) {
    TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/a.bmp", 60, 40, kRed);
    Bmp(in + "/sub/b.bmp", 30, 50, kBlue);
    Bmp(in + "/sub/deep/c", 50, 50, kGreen);  // no extension: still a picture
    Bmp(in + "/sub/.d.bmp", 50, 50, kGreen);
    Bmp(dir.File("other/x.y.bmp"), 50, 50, kBlue);
    ASSERT_EQ(mkfifo((in + "/sub/pipe").c_str(), 0644), 0);  // not a regular file: not offered

    Result r = Tavrel({"-s", "40", "-o", out, "--suffix", "_t", in, dir.File("other/x.y.bmp")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(out),
              (std::set<std::string>{"a_t.jpg", "sub/b_t.jpg", "sub/deep/c_t.jpg", "sub/.d_t.jpg", "x.y_t.jpg"}));
    ExpectSquare(out + "/a_t.jpg", 40, kRed);
    ExpectSquare(out + "/sub/b_t.jpg", 40, kBlue);
    ExpectSquare(out + "/sub/deep/c_t.jpg", 40, kGreen);
    ExpectSquare(out + "/x.y_t.jpg", 40, kBlue);
    // Not a terminal: no progress, only the summary.
    EXPECT_EQ(r.err.rfind("tavrel: 5 converted, 0 failed in ", 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
}

TEST(Batch, AnOutputFolderInsideAnInputIsNotWalked) {
    TempDir dir;
    const std::string in = dir.File("in");
    Bmp(in + "/a.bmp", 30, 30, kRed);
    Bmp(in + "/b/c.bmp", 30, 30, kBlue);
    for (int round = 0; round < 2; ++round) {
        Result r = Tavrel({"-o", in + "/thumbs", in});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.rfind("tavrel: 2 converted, 0 failed", 0), 0u) << r.err;
    }
    EXPECT_EQ(Files(in + "/thumbs"), (std::set<std::string>{"a.jpg", "b/c.jpg"}));
}

TEST(Batch, EachFailureIsReportedOnceWithTheLibraryMessagesAndTheRestConvert) {
    TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/good1.bmp", 30, 30, kRed);
    WriteFile(in + "/bad.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    Bmp(in + "/good2.bmp", 30, 30, kBlue);
    const std::string missing = dir.File("missing.png");
    Bmp(in + "/odd\xff.bmp", 30, 30, kRed);  // no UTF-16 form for the library
    Bmp(in + "/sub/c.bmp", 30, 30, kRed);
    MakeDirs(out);
    WriteFile(out + "/sub", {'x'});  // where the folder sub/ should go

    Result r = Tavrel({"-j", "2", "-o", out, in, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + in + "/odd\xff.bmp: the path is not UTF-8\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + in + "/sub/c.bmp: cannot create the folder " + out + "/sub: "), 1u)
        << r.err;
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + in + "/bad.png: hBmp\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "bad.png"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + missing + ": hBmp\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "Tavrel: "), 0u) << r.err;  // the raw boxes are folded into the failure lines
    EXPECT_NE(r.err.find("tavrel: 2 converted, 4 failed in "), std::string::npos) << r.err;
    EXPECT_EQ(Files(out), (std::set<std::string>{"good1.jpg", "good2.jpg", "sub"}));
}

TEST(Batch, ClashingOutputsAreRefusedBeforeAnyWork) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // relative to the case's folder
        std::string manifest;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"same stem in one folder", {"-o", "out", "same"}, "", "would both write out/x.jpg"},
        {"same name in two folders", {"-o", "out", "in", "in2"}, "", "would both write out/x.jpg"},
        {"the same file twice", {"-o", "out", "in/x.bmp", "in/x.bmp"}, "", "would both write out/x.jpg"},
        {"manifest paths that normalise alike", {"--manifest", "m"}, "in/x.bmp\tout/a.jpg\nin2/x.bmp\tout/./b/../a.jpg\n",
         "would both write out/./b/../a.jpg"},
        {"an output over another input", {"--manifest", "m"}, "in/x.bmp\tin2/x.bmp\nin2/x.bmp\tout/y.jpg\n",
         "in2/x.bmp is an input and the output of in/x.bmp"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Bmp(dir.File("in/x.bmp"), 20, 20, kRed);
        Bmp(dir.File("in2/x.bmp"), 20, 20, kBlue);
        Bmp(dir.File("same/x.bmp"), 20, 20, kRed);
        Bmp(dir.File("same/x.png"), 20, 20, kRed);
        if (!c.manifest.empty()) WriteFile(dir.File("m"), std::vector<uint8_t>(c.manifest.begin(), c.manifest.end()));
        const std::set<std::string> before = Files(dir.path());

        Result r = Tavrel(c.args, dir.path());
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("nothing was converted"), std::string::npos) << c.name;
        EXPECT_EQ(Files(dir.path()), before) << c.name;
        EXPECT_FALSE(FileExists(dir.File("out"))) << c.name;
    }
}

TEST(Batch, ManifestLinesGoWhereTheySay) {
    TempDir dir;
    Bmp(dir.File("a.bmp"), 40, 20, kRed);
    Bmp(dir.File("src/b.bmp"), 20, 40, kBlue);
    MakeDirs(dir.File("taken"));
    const std::string absolute = dir.File("abs/c.jpg");
    // Sources from the working folder; relative destinations under -o when given.
    const std::string text = "a.bmp\tone.jpg\n\nsrc/b.bmp\tdeep/er/two.jpg\n" + dir.File("a.bmp") + "\t" + absolute +
                             "\nsrc/b.bmp\t" + dir.File("taken") + "\n";
    WriteFile(dir.File("m.txt"), std::vector<uint8_t>(text.begin(), text.end()));

    Result r = Tavrel({"-s", "30", "-o", "base", "--manifest", "m.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Files(dir.File("base")), (std::set<std::string>{"one.jpg", "deep/er/two.jpg"}));
    ExpectSquare(dir.File("base/one.jpg"), 30, kRed);
    ExpectSquare(dir.File("base/deep/er/two.jpg"), 30, kBlue);
    ExpectSquare(absolute, 30, kRed);
    // A folder cannot be replaced by a picture: the library's own message.
    EXPECT_NE(r.err.find("tavrel: failed: src/b.bmp: bSaveSquare\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tavrel: 3 converted, 1 failed"), std::string::npos) << r.err;

    // From standard input, without -o: destinations as written.
    const std::string piped = "a.bmp\tpiped/p.jpg\n";
    WriteFile(dir.File("stdin.txt"), std::vector<uint8_t>(piped.begin(), piped.end()));
    r = Tavrel({"-s", "30", "--manifest", "-"}, dir.path(), dir.File("stdin.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSquare(dir.File("piped/p.jpg"), 30, kRed);

    // A line without a tab stops everything before it starts.
    const std::string bad = "a.bmp\tfirst.jpg\na.bmp second.jpg\n";
    WriteFile(dir.File("bad.txt"), std::vector<uint8_t>(bad.begin(), bad.end()));
    r = Tavrel({"--manifest", "bad.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad.txt:2: expected SOURCE<TAB>DESTINATION"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir.File("first.jpg")));
}

TEST(Batch, OneJobAndFourJobsWriteTheSameFiles) {
    TempDir dir;
    std::set<std::string> names;
    for (int i = 0; i < 24; ++i) {
        const std::string name = "p" + std::to_string(i);
        Bmp(dir.File("in/" + name + ".bmp"), 20 + 17 * i, 300 - 9 * i,
            Rgb{uint8_t(10 * i), uint8_t(240 - 9 * i), uint8_t(i % 2 ? 200 : 40)});
        names.insert(name + ".jpg");
    }
    Result one = Tavrel({"-j", "1", "-s", "64", "-o", dir.File("o1"), dir.File("in")});
    Result four = Tavrel({"-j", "4", "-s", "64", "-o", dir.File("o4"), dir.File("in")});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(four.status, 0) << four.err;
    EXPECT_EQ(Files(dir.File("o1")), names);
    EXPECT_EQ(Files(dir.File("o4")), names);
    for (const auto& name : names) EXPECT_EQ(ReadFile(dir.File("o1/" + name)), ReadFile(dir.File("o4/" + name))) << name;
    ExpectSquare(dir.File("o4/p7.jpg"), 64, Rgb{70, 177, 200});
}

TEST(Batch, AWorkerOverTheTimeLimitIsKilledAndReplaced) {
    TempDir dir;
    SlowPicture(dir.File("in/0slow.png"));
    Bmp(dir.File("in/1.bmp"), 30, 30, kRed);
    Bmp(dir.File("in/2.bmp"), 30, 30, kBlue);
    // One worker: the files after the slow one need its replacement.
    Result r = Tavrel({"-j", "1", "--timeout", "0.2", "-o", dir.File("out"), dir.File("in")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavrel: failed: " + dir.File("in/0slow.png") + ": timed out after 0.2 s\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tavrel: 2 converted, 1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"1.jpg", "2.jpg"}));
}

// The children of `parent`, from /proc.
std::vector<pid_t> Children(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    while (dirent* e = d ? readdir(d) : nullptr) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::string stat = Slurp("/proc/" + std::string(e->d_name) + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        int ppid = 0;
        if (sscanf(stat.c_str() + paren + 1, " %*c %d", &ppid) == 1 && ppid == parent) out.push_back(pid);
    }
    if (d) closedir(d);
    return out;
}

TEST(Batch, ACrashedWorkerIsReplaced) {
    TempDir dir;
    SlowPicture(dir.File("in/0slow.png"));
    Bmp(dir.File("in/1.bmp"), 30, 30, kRed);
    Bmp(dir.File("in/2.bmp"), 30, 30, kBlue);
    const pid_t tavrel = Start({"-j", "1", "-o", dir.File("out"), dir.File("in")}, dir.File("err"));
    std::vector<pid_t> workers;
    for (int i = 0; i < 1000 && workers.empty(); ++i) {
        workers = Children(tavrel);
        if (workers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(workers.size(), 1u);
    // Well into the slow picture, which takes about a second. (SIGABRT, as
    // the sanitizers turn a SIGSEGV into an ordinary exit.)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(workers[0], SIGABRT);
    EXPECT_EQ(Wait(tavrel), 1);
    const std::string err = Slurp(dir.File("err"));
    EXPECT_NE(err.find("tavrel: failed: " + dir.File("in/0slow.png") + ": the worker crashed (Aborted)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("tavrel: 2 converted, 1 failed"), std::string::npos) << err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"1.jpg", "2.jpg"}));
}

TEST(Batch, UsageErrorsExitTwoAndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "0", "-o", "out", "in"},  {"-s", "x", "-o", "out", "in"},    {"-j", "0", "-o", "out", "in"},
        {"-j", "999", "-o", "out", "in"}, {"--timeout", "-1", "-o", "out", "in"}, {"--suffix", "a/b", "-o", "out", "in"},
        {"-s", "100", "in"},             {"-o", "out"},                      {"-o"},
        {"--nope", "-o", "out", "in"},   {"--manifest", "absent.txt"},
    };
    for (const auto& args : cases) {
        TempDir dir;
        Bmp(dir.File("in/a.bmp"), 20, 20, kRed);
        Result r = Tavrel(args, dir.path());
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("tavrel: "), std::string::npos) << r.err;
        EXPECT_FALSE(FileExists(dir.File("out"))) << args[0];
    }
    // Option errors come with the usage text, whose first line is the single form's.
    EXPECT_NE(Tavrel({"-j", "0", "-o", "out", "in"}).err.find("\nusage: tavrel SRC DST [SIDE]\n"), std::string::npos);
}

// The run's standard error as a terminal shows it.
std::string OnATerminal(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string program = TAVREL_CLI_PATH;
    argv.push_back(program.data());
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        text.append(buffer, size_t(n));
    }
    close(master);
    Wait(pid);
    return text;
}

TEST(Batch, AProgressBarOnlyOnATerminalAndNotWhenQuiet) {
    TempDir dir;
    SlowPicture(dir.File("in/slow.png"));
    Bmp(dir.File("in/a.bmp"), 30, 30, kRed);
    const std::string bar = OnATerminal({"-j", "1", "-o", dir.File("out"), dir.File("in")});
    EXPECT_NE(bar.find("\r\033[K["), std::string::npos) << bar;
    EXPECT_NE(bar.find("0/2  "), std::string::npos) << bar;  // done/total while the slow one runs
    EXPECT_NE(bar.find("files/s"), std::string::npos) << bar;
    EXPECT_NE(bar.find("tavrel: 2 converted, 0 failed"), std::string::npos) << bar;

    const std::string quiet = OnATerminal({"-q", "-j", "1", "-o", dir.File("out2"), dir.File("in")});
    EXPECT_EQ(quiet.find("files/s  "), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("tavrel: 2 converted, 0 failed"), std::string::npos) << quiet;
}

}  // namespace
