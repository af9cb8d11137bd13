// Batch mode of the built tavrel, run as a user would run it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "shared/limits.h"
#include "stalled_fs.h"
#include "support.h"

using namespace cli_host;
using namespace testing_support;
using namespace std::string_literals;

namespace {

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

// Every file under `root` with (a digest of) its contents, links as their targets.
std::map<std::string, std::string> Snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const std::string& f : Files(root)) {
        char target[4096];
        const ssize_t n = readlink((root + "/" + f).c_str(), target, sizeof target);
        if (n >= 0) {
            out[f] = "-> " + std::string(target, size_t(n));
            continue;
        }
        const std::string bytes = Slurp(root + "/" + f);
        out[f] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
    }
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
    EXPECT_EQ(r.err.rfind("tavrel: 5 converted, 0 skipped, 0 failed in ", 0), 0u) << r.err;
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
        EXPECT_EQ(r.err.rfind("tavrel: 2 converted, 0 skipped, 0 failed", 0), 0u) << r.err;
    }
    EXPECT_EQ(Files(in + "/thumbs"), (std::set<std::string>{"a.jpg", "b/c.jpg"}));
}

TEST(Batch, EachFailureIsReportedOnceWithTheLibraryMessagesAndTheRestConvert) {
    TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/good1.bmp", 30, 30, kRed);
    // Named on its own, a file that is no picture fails (a walk would leave it alone).
    const std::string bad = dir.File("bad.png");
    WriteFile(bad, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'});
    Bmp(in + "/good2.bmp", 30, 30, kBlue);
    const std::string missing = dir.File("missing.png");
    Bmp(in + "/odd\xff.bmp", 30, 30, kRed);  // not UTF-8: converts all the same
    Bmp(in + "/sub/c.bmp", 30, 30, kRed);
    MakeDirs(out);
    WriteFile(out + "/sub", {'x'});  // where the folder sub/ should go

    Result r = Tavrel({"-j", "2", "-o", out, in, bad, missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Count(r.err, "odd"), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + in + "/sub/c.bmp: cannot create the folder " + out + "/sub: "), 1u)
        << r.err;
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + bad + ": hBmp (not a known picture format)\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "bad.png"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "tavrel: failed: " + missing + ": hBmp (no such file)\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "Tavrel: "), 0u) << r.err;  // the raw boxes are folded into the failure lines
    EXPECT_NE(r.err.find("tavrel: 3 converted, 0 skipped, 3 failed in "), std::string::npos) << r.err;
    EXPECT_EQ(Files(out), (std::set<std::string>{"good1.jpg", "good2.jpg", "odd\xff.jpg", "sub"}));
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

TEST(Batch, ClashesAreFoundByWhichFileIsMeantNotHowItIsSpelt) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // relative to the case's folder
        std::string manifest;
        const char* says;  // empty: no clash, the run converts
    };
    const std::vector<Case> cases = {
        {"a folder as its own output", {"-o", "photos", "photos"}, "", "photos/a.jpg would be replaced by its own thumbnail"},
        {"a manifest line onto its own source", {"--manifest", "m"}, "photos/a.jpg\tphotos/a.jpg\n",
         "photos/a.jpg would be replaced by its own thumbnail"},
        {"onto its source through a linked folder", {"--manifest", "m"}, "photos/a.jpg\tlinked-photos/a.jpg\n",
         "photos/a.jpg would be replaced by its own thumbnail"},
        {"two outputs through a linked folder", {"--manifest", "m"}, "in/x.bmp\tout/a.jpg\nin2/x.bmp\tlinked/a.jpg\n",
         "in/x.bmp and in2/x.bmp would both write linked/a.jpg"},
        {"two outputs in a folder yet to be made", {"--manifest", "m"},
         "in/x.bmp\tout/new/a.jpg\nin2/x.bmp\tlinked/new/a.jpg\n", "would both write linked/new/a.jpg"},
        {"an output onto a hard link of an input", {"--manifest", "m"}, "in/x.bmp\tout/y.jpg\nin2/x.bmp\thard.bmp\n",
         "in/x.bmp is an input and the output of in2/x.bmp"},
        {"an output onto a link to an input", {"--manifest", "m"}, "in/x.bmp\tout/y.jpg\nin2/x.bmp\tsoft.jpg\n",
         "in/x.bmp is an input and the output of in2/x.bmp"},
        {"a dangling link and the file it names", {"--manifest", "m"}, "in/x.bmp\tdangling.jpg\nin2/x.bmp\tout/z.jpg\n",
         "in/x.bmp and in2/x.bmp would both write out/z.jpg"},
        {"inputs given twice through a linked folder", {"-o", "out", "in", "linked-in"}, "", "would both write out/x.jpg"},
        {"different files through a linked folder", {"-s", "20", "--manifest", "m"}, "in/x.bmp\tlinked/a.jpg\nin2/x.bmp\tout/b.jpg\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Bmp(dir.File("in/x.bmp"), 20, 20, kRed);
        Bmp(dir.File("in2/x.bmp"), 20, 20, kBlue);
        Bmp(dir.File("photos/a.jpg"), 20, 20, kGreen);  // what a folder of originals holds (here a BMP inside)
        MakeDirs(dir.File("out"));
        ASSERT_EQ(symlink("out", dir.File("linked").c_str()), 0);
        ASSERT_EQ(symlink("in", dir.File("linked-in").c_str()), 0);
        ASSERT_EQ(symlink("photos", dir.File("linked-photos").c_str()), 0);
        ASSERT_EQ(link(dir.File("in/x.bmp").c_str(), dir.File("hard.bmp").c_str()), 0);
        ASSERT_EQ(symlink("in/x.bmp", dir.File("soft.jpg").c_str()), 0);
        ASSERT_EQ(symlink("out/z.jpg", dir.File("dangling.jpg").c_str()), 0);
        if (!c.manifest.empty()) WriteFile(dir.File("m"), BytesOf(c.manifest));
        const auto before = Snapshot(dir.path());

        Result r = Tavrel(c.args, dir.path());
        if (!*c.says) {
            EXPECT_EQ(r.status, 0) << r.err;
            ExpectSquare(dir.File("out/a.jpg"), 20, kRed);
            ExpectSquare(dir.File("out/b.jpg"), 20, kBlue);
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was converted"), std::string::npos) << r.err;
        EXPECT_EQ(Snapshot(dir.path()), before);
    }
}

TEST(Batch, ManifestLinesSayWhatTheyMean) {
    struct Case {
        const char* name;
        std::string manifest;
        bool outdir;                   // run with -o base
        std::set<std::string> writes;  // the files the run adds; empty: refused
        const char* says;              // when refused
        int status = 0;                // when not
    };
    const std::vector<Case> cases = {
        {"CRLF line endings", "a.bmp\tone.jpg\r\n\r\nb.bmp\ttwo.jpg\r\n", false, {"one.jpg", "two.jpg"}, ""},
        {"a byte-order mark", "\xEF\xBB\xBF" "a.bmp\tone.jpg\n", false, {"one.jpg"}, ""},
        {"a NUL byte", "a.bmp\tone.jpg\nb.bmp\0x\ttwo.jpg\n"s, false, {}, "m:2: a NUL byte in the line"},
        {"a second tab", "a.bmp\tone.jpg\tthree.jpg\n", false, {}, "m:1: more than one tab in the line"},
        {"a control character", "a.bmp\tone.jpg\nb.bmp\ttw\x01o.jpg\n", false, {}, "m:2: a control character in a path"},
        {"a carriage return inside", "a.bmp\r.x\tone.jpg\r\n", false, {}, "m:1: a control character in a path"},
        {"DEL", "a.bmp\tone\x7F.jpg\n", false, {}, "m:1: a control character in a path"},
        {"a byte-order mark past the start", "a.bmp\tone.jpg\n\xEF\xBB\xBF" "b.bmp\ttwo.jpg\n", false,
         {"one.jpg"}, "", 1},  // a name like any other: that source is missing
        {"climbing out of OUTDIR", "a.bmp\tone.jpg\nb.bmp\t../two.jpg\n", true, {},
         "m:2: the destination climbs out of OUTDIR"},
        {"climbing out through a folder", "a.bmp\tx/../../two.jpg\n", true, {},
         "m:1: the destination climbs out of OUTDIR"},
        {"climbing within OUTDIR", "a.bmp\tx/../one.jpg\nb.bmp\t./y/./two.jpg\n", true,
         {"base/one.jpg", "base/y/two.jpg"}, ""},
        {"absolute, with OUTDIR", "a.bmp\t@/abs.jpg\n", true, {"abs.jpg"}, ""},
        {"climbing without OUTDIR is as written", "a.bmp\tsub/../up.jpg\n", false, {"up.jpg"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Bmp(dir.File("a.bmp"), 20, 20, kRed);
        Bmp(dir.File("b.bmp"), 20, 20, kBlue);
        std::string text = c.manifest;
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir.path());
        WriteFile(dir.File("m"), BytesOf(text));
        const auto before = Snapshot(dir.path());

        std::vector<std::string> args = {"-s", "20", "--manifest", "m"};
        if (c.outdir) args.insert(args.begin(), {"-o", "base"});
        Result r = Tavrel(args, dir.path());
        auto after = Snapshot(dir.path());
        if (c.writes.empty()) {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(std::string("tavrel: ") + c.says + "\n"), std::string::npos) << r.err;
            EXPECT_EQ(after, before);
            continue;
        }
        std::set<std::string> added;
        for (const auto& [name, bytes] : after)
            if (!before.count(name)) added.insert(name);
        EXPECT_EQ(added, c.writes) << r.err;
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const auto& name : c.writes)
            ExpectSquare(dir.File(name), 20, name.find("two") != std::string::npos ? kBlue : kRed);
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
    WriteFile(dir.File("m.txt"), BytesOf(text));

    Result r = Tavrel({"-s", "30", "-o", "base", "--manifest", "m.txt"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Files(dir.File("base")), (std::set<std::string>{"one.jpg", "deep/er/two.jpg"}));
    ExpectSquare(dir.File("base/one.jpg"), 30, kRed);
    ExpectSquare(dir.File("base/deep/er/two.jpg"), 30, kBlue);
    ExpectSquare(absolute, 30, kRed);
    // A folder cannot be replaced by a picture: the library's own message.
    EXPECT_NE(r.err.find("tavrel: failed: src/b.bmp: bSaveSquare (the destination is not a regular file)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tavrel: 3 converted, 0 skipped, 1 failed"), std::string::npos) << r.err;

    // From standard input, without -o: destinations as written.
    const std::string piped = "a.bmp\tpiped/p.jpg\n";
    WriteFile(dir.File("stdin.txt"), BytesOf(piped));
    r = Tavrel({"-s", "30", "--manifest", "-"}, dir.path(), dir.File("stdin.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    ExpectSquare(dir.File("piped/p.jpg"), 30, kRed);

    // A line without a tab stops everything before it starts.
    const std::string bad = "a.bmp\tfirst.jpg\na.bmp second.jpg\n";
    WriteFile(dir.File("bad.txt"), BytesOf(bad));
    r = Tavrel({"--manifest", "bad.txt"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("bad.txt:2: expected SOURCE<TAB>DESTINATION"), std::string::npos) << r.err;
    EXPECT_FALSE(FileExists(dir.File("first.jpg")));
}

// Writes `chunk` into the FIFO at `path` again and again until its reader
// has gone: an input that never ends.
std::thread Endless(const std::string& path, const std::string& chunk) {
    return std::thread([=] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // EPIPE instead
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (bool open = fd >= 0; open;)
            for (size_t done = 0; open && done < chunk.size();) {
                const ssize_t n = write(fd, chunk.data() + done, chunk.size() - done);
                open = n > 0;
                done += n > 0 ? size_t(n) : 0;
            }
        if (fd >= 0) close(fd);
    });
}

// A manifest that never ends, or holds more than a run can keep, stops the
// run with the line's number before anything is written, instead of taking
// memory until the process is killed.
TEST(Batch, AManifestIsReadWithABound) {
    const std::string longest = std::string(16000, 'a') + "\t" + std::string(383, 'b');  // 16384 bytes
    const struct {
        const char* name;
        std::string manifest;  // "-": standard input, fed with `endless`
        std::string endless;
        const char* says;
    } cases[] = {
        {"no line ends", "/dev/zero", "", "/dev/zero:1: the line is longer than 16384 bytes"},
        {"a line one byte too long", "m", "", "m:2: the line is longer than 16384 bytes"},
        {"the longest line", "m", "", "m:2: expected SOURCE<TAB>DESTINATION"},
        {"yes", "-", "y\n", "-:1: expected SOURCE<TAB>DESTINATION"},
        {"endless blank lines", "-", "\n", "-:1000001: more than 1000000 lines in the manifests of one run"},
        {"endless short lines", "-", "a\tb\n", "-:1000001: more than 1000000 lines in the manifests of one run"},
        {"endless long lines", "-", longest + "\n", "-:16384: more than 256 MiB in the manifests of one run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string name = c.name;
        if (name == "a line one byte too long") WriteFile(dir.File("m"), BytesOf("a\tb\n" + longest + "b\n"));
        if (name == "the longest line") WriteFile(dir.File("m"), BytesOf(longest + "\nx\n"));
        std::string input = "/dev/null";
        std::thread feeder;
        if (!c.endless.empty()) {
            input = dir.File("fifo");
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
            feeder = Endless(input, c.endless);
        }
        Result r = Tavrel({"-o", "out", "--manifest", c.manifest}, dir.path(), input);
        if (feeder.joinable()) feeder.join();
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("tavrel: " + std::string(c.says), 0), 0u) << r.err;
        EXPECT_FALSE(FileExists(dir.File("out")));
    }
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
    FakeHost host;
    Bmp(dir.File("in/0hang.bmp"), 90, 90, kRed);  // the largest, so the first given out
    Bmp(dir.File("in/1.bmp"), 30, 30, kRed);
    Bmp(dir.File("in/2.bmp"), 30, 30, kBlue);
    // One worker: the files after the hanging one need its replacement. The
    // hang never returns; the stand-in's other conversions take a few
    // milliseconds, far inside the limit on any machine.
    Result r = Tavrel({"-j", "1", "--timeout", "3", "-o", dir.File("out"), dir.File("in")}, "", "/dev/null",
                      host.program());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavrel: failed: " + dir.File("in/0hang.bmp") + ": timed out after 3 s\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tavrel: 2 converted, 0 skipped, 1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"1.jpg", "2.jpg"}));
}

TEST(Batch, ACrashedWorkerIsReplaced) {
    TempDir dir;
    FakeHost host;
    Bmp(dir.File("in/0abort.bmp"), 90, 90, kRed);
    Bmp(dir.File("in/1.bmp"), 30, 30, kRed);
    Bmp(dir.File("in/2.bmp"), 30, 30, kBlue);
    Result r = Tavrel({"-j", "1", "-o", dir.File("out"), dir.File("in")}, "", "/dev/null", host.program());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavrel: failed: " + dir.File("in/0abort.bmp") + ": the worker crashed (Aborted)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tavrel: 2 converted, 0 skipped, 1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"1.jpg", "2.jpg"}));
}

TEST(Batch, AWorkerKilledOrCrashedMidSaveLeavesNoFileBehind) {
    struct Case {
        const char* word;         // what the worker does once it has started saving
        const char* destination;  // as the manifest gives it
        const char* existing;     // the file the destination resolves to, when there is one before
    };
    const std::vector<Case> cases = {
        {"tmphang", "out/new.jpg", nullptr},
        {"tmpabort", "out/new.jpg", nullptr},
        {"tmphang", "out/old.jpg", "out/old.jpg"},
        {"tmpabort", "out/old.jpg", "out/old.jpg"},
        {"tmphang", "linked/new.jpg", nullptr},             // through a linked folder
        {"tmpabort", "dangling.jpg", nullptr},              // a link to a file yet to be made
        {"tmphang", "to-old.jpg", "out/old.jpg"},           // a link to an existing file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.destination);
        TempDir dir;
        FakeHost host;
        Bmp(dir.File("in/" + std::string(c.word) + ".bmp"), 90, 90, kRed);
        Bmp(dir.File("in/1.bmp"), 30, 30, kBlue);
        MakeDirs(dir.File("out"));
        if (c.existing) WriteFile(dir.File(c.existing), BytesOf("the old picture"));
        WriteFile(dir.File("out/.tav-1-5.tmp"), BytesOf("another process's"));  // not ours: stays
        ASSERT_EQ(symlink("out", dir.File("linked").c_str()), 0);
        ASSERT_EQ(symlink("out/made.jpg", dir.File("dangling.jpg").c_str()), 0);
        ASSERT_EQ(symlink("out/old.jpg", dir.File("to-old.jpg").c_str()), 0);
        WriteFile(dir.File("m"), BytesOf("in/" + std::string(c.word) + ".bmp\t" + c.destination + "\nin/1.bmp\tone.jpg\n"));
        auto before = Snapshot(dir.path());

        // A worker that hangs mid-save is killed here, once it holds the
        // file (its marker names it), as the time limit would kill it.
        const pid_t tavrel = Start({"-j", "1", "--manifest", "m"}, dir.File("err"), dir.path(), "/dev/null",
                                   host.program());
        if (std::string(c.word) == "tmphang") {
            const std::string marker = dir.File("in/tmphang.bmp.waiting");
            ASSERT_NE(AwaitWhileRunning(tavrel, {marker}), "") << Slurp(dir.File("err"));
            const pid_t worker = pid_t(std::atoi(Slurp(marker).c_str()));
            ASSERT_GT(worker, 0);
            ASSERT_EQ(kill(worker, SIGKILL), 0);
        }
        EXPECT_EQ(Wait(tavrel), 1);
        const std::string err = Slurp(dir.File("err"));
        unlink(dir.File("err").c_str());
        EXPECT_NE(err.find("tavrel: 1 converted, 0 skipped, 1 failed"), std::string::npos) << err;
        auto after = Snapshot(dir.path());
        EXPECT_EQ(after.erase("one.jpg"), 1u);
        after.erase("in/" + std::string(c.word) + ".bmp.waiting");  // the stand-in's marker
        EXPECT_EQ(after, before);
    }
}

TEST(Batch, WorkersAreCheckedForLeaksWhereTheBuildCan) {
    // Workers leave with _exit, past the check exit would run; they run it
    // themselves under LeakSanitizer, and a leak fails the run.
    TempDir dir;
    FakeHost host;
    Bmp(dir.File("in/leak.bmp"), 20, 20, kRed);
    Bmp(dir.File("in/fine.bmp"), 20, 20, kRed);
    Result r = Tavrel({"-j", "1", "-o", dir.File("out"), dir.File("in")}, "", "/dev/null", host.program());
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"leak.jpg", "fine.jpg"}));
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tavrel: a worker ended with status "), std::string::npos) << r.err;
#else
    EXPECT_EQ(r.status, 0) << r.err;
#endif
    EXPECT_NE(r.err.find("tavrel: 2 converted, 0 skipped, 0 failed"), std::string::npos) << r.err;
}

// An output folder no thumbnail can be written in is said once, before
// anything starts, not once for each file; nothing is made or changed.
TEST(Batch, AnUnusableOutputFolderIsSaidOnceAndTheRunExits2) {
    const bool root = geteuid() == 0;
    const struct {
        const char* name;
        const char* outdir;  // below the test's folder
        bool readOnly;       // the folder "locked" may not be written in
        std::string said;
    } cases[] = {
        {"a file", "notes.txt", false, "-o notes.txt is not a folder"},
        {"below a file", "notes.txt/thumbs", false, "cannot create the folder notes.txt/thumbs: "s + std::strerror(ENOTDIR)},
        {"a folder we may not write in", "locked", true,
         "cannot write in the folder locked: "s + std::strerror(root ? EROFS : EACCES)},
        {"to be made in one", "locked/new/thumbs", true,
         "cannot create the folder locked/new/thumbs: "s + std::strerror(root ? EROFS : EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* name : {"in/a.bmp", "in/b.bmp", "in/sub/c.bmp"}) Bmp(dir.File(name), 20, 20, kRed);
        WriteFile(dir.File("notes.txt"), BytesOf("mine\n"));
        MakeDirs(dir.File("locked"));
        // Root may write in any folder: one on a file system mounted read-only stands in.
        bool mounted = false;
        if (c.readOnly) {
            if (root) {
                ASSERT_EQ(mount("tavrel-ro", dir.File("locked").c_str(), "tmpfs", MS_RDONLY, "size=64k"), 0)
                    << std::strerror(errno);
                mounted = true;
            } else {
                chmod(dir.File("locked").c_str(), 0555);
            }
        }
        const auto before = Snapshot(dir.path());
        Result r = Tavrel({"-o", c.outdir, "in"}, dir.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "tavrel: " + c.said + "\n");
        EXPECT_EQ(Snapshot(dir.path()), before);
        EXPECT_FALSE(FileExists(dir.File("locked/new")));
        if (mounted) umount2(dir.File("locked").c_str(), MNT_DETACH);
        chmod(dir.File("locked").c_str(), 0755);
    }
}

TEST(Batch, FolderWalksSkipOurTemporaryFiles) {
    TempDir dir;
    FakeHost host;
    for (const char* name : {"a.bmp", ".tav-12-AB0.tmp", ".tav-7-1.tmp", ".tav-x.tmp", ".tav-12-ab.tmp", ".tav--1.tmp",
                             ".tav-12-.tmp", ".tav-12-1.tmpx"})
        Bmp(dir.File("in/" + std::string(name)), 20, 20, kRed);
    Result r = Tavrel({"-o", dir.File("out"), dir.File("in")}, "", "/dev/null", host.program());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"a.jpg", ".tav-x.jpg", ".tav-12-ab.jpg", ".tav--1.jpg",
                                                            ".tav-12-.jpg", ".tav-12-1.jpg"}));
}

// What a collection of pictures holds beside them: a folder's notes and
// settings, an empty marker, a video over the library's size limit. None has
// a picture format's signature.
const std::vector<std::pair<std::string, std::vector<uint8_t>>>& NoPictures() {
    static const std::vector<std::pair<std::string, std::vector<uint8_t>>> files = [] {
        std::vector<uint8_t> video(limits::kMaxSourceBytes + 4096, 0);
        const char kBox[] = "\0\0\0\x20" "ftypisom";
        std::copy(kBox, kBox + 12, video.begin());
        return std::vector<std::pair<std::string, std::vector<uint8_t>>>{
            {"metadata.json", BytesOf("{\"title\": \"Wallpapers\"}\n")},
            {"sub/README.txt", BytesOf("Pictures under their makers' licences.\n")},
            {"sub/.directory", BytesOf("[Desktop Entry]\nIcon=folder-pictures\n")},
            {"wallpaper.desktop", BytesOf("[Desktop Entry]\nType=Application\n")},
            {".nomedia", {}},
            {"clip.mp4", video},
        };
    }();
    return files;
}

// A folder walk leaves a file that is no picture alone and counts it apart,
// so that a finished run of a real collection exits 0; a damaged picture in
// it still fails, and so does a file that is no picture when it is named
// on the command line or in a manifest.
TEST(Batch, AWalkLeavesFilesThatAreNoPicturesAloneAndCountsThemApart) {
    TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/a.bmp", 30, 30, kRed);
    Bmp(in + "/sub/b.bmp", 30, 30, kBlue);  // and its folder
    for (const auto& [name, bytes] : NoPictures()) WriteFile(in + "/" + name, bytes);

    Result r = Tavrel({"-s", "20", "-o", out, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("tavrel: 2 converted, 0 skipped, 0 failed, 6 not pictures in ", 0), 0u) << r.err;
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;  // no line for each of them
    EXPECT_EQ(Files(out), (std::set<std::string>{"a.jpg", "sub/b.jpg"}));

    std::vector<uint8_t> damaged = MakePng(8, 8, [](int, int) { return Rgba{1, 2, 3, 255}; });
    std::fill(damaged.begin() + 16, damaged.begin() + 20, 0);  // IHDR width 0
    WriteFile(in + "/damaged.png", damaged);
    r = Tavrel({"-s", "20", "-o", out, in});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("tavrel: failed: " + in + "/damaged.png: hBmp (bad CRC, damaged after it was written)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tavrel: 2 converted, 0 skipped, 1 failed, 6 not pictures in "), std::string::npos) << r.err;

    WriteFile(dir.File("m"), BytesOf(in + "/sub/README.txt\t" + dir.File("readme.jpg") + "\n"));
    for (const std::vector<std::string>& named :
         {std::vector<std::string>{"-o", dir.File("named"), in + "/sub/README.txt"},
          std::vector<std::string>{"--manifest", dir.File("m")}}) {
        SCOPED_TRACE(named.back());
        r = Tavrel(named);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("tavrel: failed: " + in + "/sub/README.txt: hBmp (not a known picture format)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("tavrel: 0 converted, 0 skipped, 1 failed in "), std::string::npos) << r.err;
    }
    // Unless asked to leave such files alone wherever they come from.
    r = Tavrel({"--pictures-only", "--manifest", dir.File("m")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("tavrel: 0 converted, 0 skipped, 0 failed, 1 not a picture in ", 0), 0u) << r.err;
    EXPECT_FALSE(FileExists(dir.File("readme.jpg")));
}

// --exclude PATTERN is matched by fnmatch against the path below the walked
// folder, without FNM_PATHNAME: a '*' stands for slashes too. A folder that
// matches is not walked; a file named on the command line is never left out.
TEST(Batch, ExcludeLeavesOutWhatAWalkFindsByItsPathBelowTheFolder) {
    const std::set<std::string> all = {"a.jpg", "notes.jpg", "drafts/b.jpg", "drafts/deep/c.jpg", "sub/drafts/d.jpg",
                                       "sub/e.jpg", "x.jpg"};
    const struct {
        std::vector<std::string> patterns;
        std::set<std::string> leftOut;
    } cases[] = {
        {{"*.txt"}, {"notes.jpg"}},
        {{"drafts"}, {"drafts/b.jpg", "drafts/deep/c.jpg"}},  // the folder, at the top only
        {{"drafts/*"}, {"drafts/b.jpg", "drafts/deep/c.jpg"}},
        {{"*drafts"}, {"drafts/b.jpg", "drafts/deep/c.jpg", "sub/drafts/d.jpg"}},
        {{"*/e.bmp"}, {"sub/e.jpg"}},
        {{"e.bmp"}, {}},     // the whole path, not the name alone
        {{"in/*"}, {}},      // the walked folder's own name is no part of it
        {{"[ab].bmp"}, {"a.jpg"}},
        {{"*.txt", "sub"}, {"notes.jpg", "sub/drafts/d.jpg", "sub/e.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patterns[0]);
        TempDir dir;
        // Pictures all, whatever their names say: only --exclude keeps one out.
        for (const char* name : {"in/a.bmp", "in/notes.txt", "in/drafts/b.bmp", "in/drafts/deep/c.bmp",
                                 "in/sub/drafts/d.bmp", "in/sub/e.bmp", "named/x.txt"})
            Bmp(dir.File(name), 20, 20, kRed);
        std::vector<std::string> args = {"-s", "20", "-o", "out"};
        for (const std::string& pattern : c.patterns) args.insert(args.end(), {"--exclude", pattern});
        args.insert(args.end(), {"in", "named/x.txt"});
        Result r = Tavrel(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> expected;
        for (const std::string& f : all)
            if (!c.leftOut.count(f)) expected.insert(f);
        EXPECT_EQ(Files(dir.File("out")), expected) << r.err;
    }
}

// A first run over a collection as it comes: pictures of the same name but
// for the extension, links to files in and out of the tree (followed), a
// link to a folder (not followed), a dangling link, files that are no
// pictures. Every picture is converted, the run exits 0, the originals are
// as they were; a second run finds everything up to date.
TEST(Batch, ATreeWithNoPicturesLinksAndSameStemFilesConvertsEveryPicture) {
    TempDir dir;
    const std::string photos = dir.File("photos");
    MakeDirs(photos + "/2024");
    WriteFile(photos + "/ladybird.png", MakePng(40, 30, [](int, int) { return Rgba{220, 30, 30, 255}; }));
    Bmp(photos + "/ladybird.bmp", 30, 40, kBlue);
    Bmp(photos + "/2024/beach.bmp", 50, 20, kGreen);
    WriteFile(photos + "/2024/grey.jpg", ReadFile(std::string(TAVREL_FIXTURES) + "/jpeg/progressive_grey.jpg"));
    Bmp(dir.File("elsewhere/far.bmp"), 20, 20, kRed);
    ASSERT_EQ(symlink("../ladybird.png", (photos + "/2024/ladybird-again.png").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere/far.bmp", (photos + "/far.bmp").c_str()), 0);
    ASSERT_EQ(symlink("2024", (photos + "/this-year").c_str()), 0);
    ASSERT_EQ(symlink("gone.png", (photos + "/dangling.png").c_str()), 0);
    MakeDirs(photos + "/sub");
    for (const auto& [name, bytes] : NoPictures()) WriteFile(photos + "/" + name, bytes);
    const auto before = Snapshot(dir.path());

    Result r = Tavrel({"--keep-extension", "-s", "40", "-o", "thumbs", "photos"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("tavrel: 6 converted, 0 skipped, 0 failed, 6 not pictures in ", 0), 0u) << r.err;
    EXPECT_EQ(Files(dir.File("thumbs")),
              (std::set<std::string>{"ladybird.png.jpg", "ladybird.bmp.jpg", "2024/beach.bmp.jpg", "2024/grey.jpg.jpg",
                                     "2024/ladybird-again.png.jpg", "far.bmp.jpg"}));
    ExpectSquare(dir.File("thumbs/ladybird.png.jpg"), 40, kRed);
    ExpectSquare(dir.File("thumbs/ladybird.bmp.jpg"), 40, kBlue);
    ExpectSquare(dir.File("thumbs/far.bmp.jpg"), 40, kRed);
    auto after = Snapshot(dir.path());
    for (auto it = after.begin(); it != after.end();)
        it = it->first.rfind("thumbs/", 0) == 0 ? after.erase(it) : std::next(it);
    EXPECT_EQ(after, before);

    Result again = Tavrel({"--keep-extension", "-s", "40", "--skip-existing", "-o", "thumbs", "photos"}, dir.path());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.rfind("tavrel: 0 converted, 6 skipped, 0 failed, 6 not pictures in ", 0), 0u) << again.err;
}

// The sharding recipe of the README, run as written there on a tree with
// links, same-stem pictures and files that are no pictures: tavrel writes
// the whole job's manifest (named as a walk names them, clashes checked
// across the whole job), split cuts it, and the shards run with GNU
// parallel, or one after another with the same commands where it is not
// installed.
TEST(Batch, TheShardingRecipeConvertsEveryPictureOfATree) {
    TempDir dir;
    const std::string photos = dir.File("photos");
    Bmp(photos + "/ladybird.bmp", 30, 40, kBlue);
    WriteFile(photos + "/ladybird.png", MakePng(40, 30, [](int, int) { return Rgba{220, 30, 30, 255}; }));
    Bmp(photos + "/2024/beach one.bmp", 50, 20, kGreen);
    Bmp(photos + "/2024/beach one.tif.bmp", 20, 20, kGreen);
    Bmp(dir.File("elsewhere/far.bmp"), 20, 20, kRed);
    ASSERT_EQ(symlink("../ladybird.png", (photos + "/2024/again.png").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere/far.bmp", (photos + "/far.bmp").c_str()), 0);
    ASSERT_EQ(symlink("2024", (photos + "/this-year").c_str()), 0);
    for (const auto& [name, bytes] : NoPictures()) WriteFile(photos + "/" + name, bytes);
    const auto before = Snapshot(photos);
    const std::string recipe =
        "set -e\n"
        "tavrel --keep-extension -o thumbs --write-manifest all.tsv photos\n"
        "split -n l/8 all.tsv shard.\n"
        "if command -v parallel >/dev/null && parallel --version 2>/dev/null | grep -q 'GNU parallel'; then\n"
        "  parallel -j 8 tavrel -s 500 -j 4 --memory-limit 2G --pictures-only --manifest ::: shard.*\n"
        "else\n"
        "  for s in shard.*; do tavrel -s 500 -j 4 --memory-limit 2G --pictures-only --manifest \"$s\"; done\n"
        "fi\n";
    WriteFile(dir.File("recipe.sh"), BytesOf(recipe));
    const std::string bin = std::string(TAVREL_CLI_PATH).substr(0, std::string(TAVREL_CLI_PATH).rfind('/'));
    const std::string command = "cd '" + dir.path() + "' && PATH='" + bin + "':\"$PATH\" sh recipe.sh >out 2>err";
    const int raw = std::system(command.c_str());
    const std::string err = Slurp(dir.File("err"));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err;
    EXPECT_EQ(Files(dir.File("thumbs")),
              (std::set<std::string>{"ladybird.bmp.jpg", "ladybird.png.jpg", "2024/beach one.bmp.jpg",
                                     "2024/beach one.tif.bmp.jpg", "2024/again.png.jpg", "far.bmp.jpg"}))
        << err;
    ExpectSquare(dir.File("thumbs/ladybird.png.jpg"), 500, kRed);
    ExpectSquare(dir.File("thumbs/ladybird.bmp.jpg"), 500, kBlue);
    ExpectSquare(dir.File("thumbs/far.bmp.jpg"), 500, kRed);
    EXPECT_EQ(Count(err, " converted, "), 8u) << err;  // a summary from each shard
    EXPECT_EQ(Count(err, ", 0 failed"), 8u) << err;
    EXPECT_EQ(Snapshot(photos), before);

    // Without --keep-extension the same stems clash, across the whole job,
    // before it is cut: no manifest, nothing converted.
    Result clash = Tavrel({"-o", "thumbs2", "--write-manifest", "all2.tsv", "photos"}, dir.path());
    EXPECT_EQ(clash.status, 2);
    EXPECT_NE(clash.err.find(" would both write thumbs2/ladybird.jpg\n"), std::string::npos) << clash.err;
    EXPECT_NE(clash.err.find("tavrel: --keep-extension keeps the extensions apart"), std::string::npos) << clash.err;
    EXPECT_FALSE(FileExists(dir.File("all2.tsv")));
    EXPECT_FALSE(FileExists(dir.File("thumbs2")));
}

// What --write-manifest writes: each job a line, as the walk named it and
// as --manifest reads it back; a line a manifest cannot hold is said and
// left out; the file is written whole, and never over one of the job's.
TEST(Batch, WriteManifestListsTheJobAsAWalkNamesIt) {
    TempDir dir;
    Bmp(dir.File("in/a.bmp"), 20, 20, kRed);
    Bmp(dir.File("in/sub/b.png.bmp"), 20, 20, kRed);
    WriteFile(dir.File("in/notes.txt"), BytesOf("x"));
    Result r = Tavrel({"-o", "out", "--suffix", "_t", "--exclude", "*.txt", "--write-manifest", "-", "in", "in/a.bmp"},
                      dir.path());
    // A source named twice clashes with itself.
    EXPECT_EQ(r.status, 2);
    r = Tavrel({"-o", "out", "--suffix", "_t", "--exclude", "*.txt", "--write-manifest", "-", "in"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in/a.bmp\tout/a_t.jpg\nin/sub/b.png.bmp\tout/sub/b.png_t.jpg\n");
    EXPECT_FALSE(FileExists(dir.File("out")));  // nothing converted, no folder made

    Bmp(dir.File("in/tab\there.bmp"), 20, 20, kRed);
    WriteFile(dir.File("plan.tsv"), BytesOf("what was there\n"));
    r = Tavrel({"-o", "out", "--write-manifest", "plan.tsv", "in"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tavrel: failed: in/tab\\there.bmp: a control character in a path, which a manifest cannot hold\n");
    EXPECT_EQ(Slurp(dir.File("plan.tsv")), "in/a.bmp\tout/a.jpg\nin/notes.txt\tout/notes.jpg\nin/sub/b.png.bmp\tout/sub/b.png.jpg\n");
    EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"in/a.bmp", "in/notes.txt", "in/sub/b.png.bmp",
                                                         "in/tab\there.bmp", "plan.tsv"}));  // no temporary file left
    unlink(dir.File("in/tab\there.bmp").c_str());

    const std::vector<uint8_t> picture = ReadFile(dir.File("in/a.bmp"));
    r = Tavrel({"-o", "out", "--write-manifest", "in/a.bmp", "in"}, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tavrel: the manifest in/a.bmp is a file of the job (in/a.bmp)\n"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir.File("in/a.bmp")), picture);
}

// Waits for the run, at most a time no run of two files comes near on any
// machine: a run that hangs is killed and -1 returned, not waited for (a
// process in a read of the stalled share ends only once the share is gone).
int WaitUnlessHung(pid_t pid) {
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 120) {
            kill(pid, SIGKILL);
            return -1;
        }
        usleep(10000);
    }
}

// Storage that stalls (a hung network share) is read by a worker, under the
// time limit, and never by the run itself: a destination --skip-existing
// looks at as well as a source's header. The file in hand fails as timed
// out and the others are converted.
TEST(Batch, StorageThatStallsCostsItsFileAloneAndNeverHangsTheRun) {
    const struct {
        const char* name;
        bool destination;  // the stalled file is a destination, else a source
    } cases[] = {{"a destination", true}, {"a source", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        MakeDirs(dir.File("share"));
        Bmp(dir.File("in/a.bmp"), 30, 30, kRed);
        Bmp(dir.File("in/b.bmp"), 30, 30, kBlue);
        // The destination looks up to date by its time, so its bytes must be read.
        const std::vector<uint8_t> bytes = ReadFile(dir.File("in/a.bmp"));
        StalledFolder share(dir.File("share"), {{c.destination ? "a.jpg" : "a.bmp", bytes, std::time(nullptr) + 3600, true}});
        if (const std::string why = share.Mount(); !why.empty()) GTEST_SKIP() << why;
        const std::string stalled = c.destination ? "share/a.jpg" : "share/a.bmp";
        WriteFile(dir.File("m"), BytesOf((c.destination ? "in/a.bmp\tshare/a.jpg\n" : "share/a.bmp\tout/a.jpg\n") +
                                       std::string("in/b.bmp\tout/b.jpg\n")));
        // The stalled read never ends, so it times out however fast the
        // machine; the limit is long enough for the other file on a slow one.
        const pid_t tavrel = Start({"-j", "1", "--timeout", "5", "--skip-existing", "--manifest", "m"},
                                   dir.File("err"), dir.path());
        const int status = WaitUnlessHung(tavrel);
        EXPECT_EQ(status, 1) << "the run hung";
        const std::string err = Slurp(dir.File("err"));
        EXPECT_NE(err.find("tavrel: failed: " + std::string(c.destination ? "in/a.bmp" : "share/a.bmp") +
                           ": timed out after 5 s\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("tavrel: 1 converted, 0 skipped, 1 failed in "), std::string::npos) << err;
        // Killed in a read the kernel does not interrupt, the worker lives on until the share answers.
        EXPECT_NE(err.find(" has not ended ("), std::string::npos) << err;
        ExpectSquare(dir.File("out/b.jpg"), 500, kBlue);
        share.Unmount();
        if (status < 0) waitpid(tavrel, nullptr, 0);  // the share gone, its read fails and it ends
        unlink(dir.File("err").c_str());
    }
}

// A one-colour PNG: tiny as a file, the size its header says as a picture,
// which the library's header reader takes in a worker before dispatch.
std::vector<uint8_t> FlatPng(int w, int h) { return MakePng(w, h, [](int, int) { return Rgba{90, 90, 90, 255}; }); }

TEST(Batch, APictureThatCannotFitTheMemoryLimitFailsWithThatReason) {
    TempDir dir;
    // 2000 x 2000 takes some 40M to convert, more than 48M leaves beside one worker.
    MakeDirs(dir.File("in"));
    WriteFile(dir.File("in/huge.png"), FlatPng(2000, 2000));
    Bmp(dir.File("in/small.bmp"), 30, 30, kRed);
    Result r = Tavrel({"-j", "1", "--memory-limit", "48M", "-o", dir.File("out"), dir.File("in")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tavrel: failed: " + dir.File("in/huge.png") + ": needs about "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" of memory; the limit of 48M leaves 38M beside the workers\n"), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "hBmp"), 0u) << r.err;  // not attempted
    EXPECT_NE(r.err.find("tavrel: 1 converted, 0 skipped, 1 failed"), std::string::npos) << r.err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"small.jpg"}));
}

// Under a cgroup's memory.max the default limit is half of what it leaves
// (the kernel kills past it), where that is below half of MemAvailable.
// The hierarchy is a folder tree standing in for /sys/fs/cgroup, with this
// process's own cgroup (tavrel's too) in it.
TEST(Batch, TheDefaultMemoryLimitKeepsWithinTheCgroup) {
    const std::string own = [] {
        const std::string text = Slurp("/proc/self/cgroup");
        const size_t at = text.find("0::");
        return at == std::string::npos || (at > 0 && text[at - 1] != '\n')
                   ? std::string("/")
                   : text.substr(at + 3, text.find('\n', at) - at - 3);
    }();
    const struct {
        const char* name;
        std::string level;  // where the limit is: the own cgroup, or the root above it
        const char* max;
        const char* current;
        const char* stat;
    } cases[] = {
        {"its own", own, "205520896", "104857600", ""},                          // 196M - 100M: 48M
        {"page cache comes back", own, "205520896", "209715200", "inactive_file 104857600\n"},
        {"a parent's", "/", "100663296", "0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string level = dir.File("cgroup") + (c.level == "/" ? "" : c.level);
        MakeDirs(dir.File("cgroup") + own);
        WriteFile(level + "/memory.max", BytesOf(std::string(c.max) + "\n"));
        WriteFile(level + "/memory.current", BytesOf(std::string(c.current) + "\n"));
        if (*c.stat) WriteFile(level + "/memory.stat", BytesOf(c.stat));
        MakeDirs(dir.File("in"));
        WriteFile(dir.File("in/huge.png"), FlatPng(2000, 2000));
        Bmp(dir.File("in/small.bmp"), 30, 30, kRed);
        Result r = Tavrel({"-j", "1", "-o", dir.File("out"), dir.File("in")}, "", "/dev/null", TAVREL_CLI_PATH,
                          "TAVREL_TEST_CGROUP_ROOT=" + dir.File("cgroup"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("tavrel: failed: " + dir.File("in/huge.png") + ": needs about "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" of memory; the limit of 48M leaves 38M beside the workers\n"), std::string::npos) << r.err;
        EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"small.jpg"}));
    }
    // Looser than the machine: the machine's holds, and the picture fits.
    TempDir dir;
    MakeDirs(dir.File("cgroup") + own);
    WriteFile(dir.File("cgroup") + own + "/memory.max", BytesOf("max\n"));
    MakeDirs(dir.File("in"));
    WriteFile(dir.File("in/huge.png"), FlatPng(2000, 2000));
    Result r = Tavrel({"-j", "1", "-o", dir.File("out"), dir.File("in")}, "", "/dev/null", TAVREL_CLI_PATH,
                      "TAVREL_TEST_CGROUP_ROOT=" + dir.File("cgroup"));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Batch, PicturesRunTogetherOnlyWhenTheirNeedsFitTheMemoryLimit) {
    // Two pictures of some 32M each (1500 x 1500, read from their headers)
    // held by the stand-in library until the test lets them go; 80M leaves
    // 60M beside two workers. Whichever header is read first goes first.
    for (const char* limit : {"80M", "1G"}) {
        SCOPED_TRACE(limit);
        const bool together = std::string(limit) == "1G";
        TempDir dir;
        FakeHost host;
        const std::string a = dir.File("in/wait-a.png"), b = dir.File("in/wait-b.png");
        MakeDirs(dir.File("in"));
        WriteFile(a, FlatPng(1500, 1500));
        WriteFile(b, FlatPng(1500, 1500));
        WriteFile(dir.File("m"), BytesOf(a + "\t" + dir.File("a.jpg") + "\n" + b + "\t" + dir.File("b.jpg") + "\n"));
        const pid_t tavrel =
            Start({"-j", "2", "--memory-limit", limit, "--manifest", dir.File("m")}, dir.File("err"), "", "/dev/null",
                  host.program());
        bool ended = false;
        auto await = [&](const std::function<bool()>& seen) {
            while (!ended && !seen()) {
                ended = waitpid(tavrel, nullptr, WNOHANG) == tavrel;
                usleep(1000);
            }
            ASSERT_FALSE(ended) << Slurp(dir.File("err"));
        };
        await([&] { return FileExists(a + ".waiting") || FileExists(b + ".waiting"); });
        const std::string first = FileExists(a + ".waiting") ? a : b, second = first == a ? b : a;
        if (together) {
            await([&] { return FileExists(second + ".waiting"); });  // both in hand at once
        } else {
            // Time for a second worker to take the other picture, were it
            // allowed to: it must not be.
            usleep(200000);
            EXPECT_FALSE(FileExists(second + ".waiting"));
        }
        WriteFile(first + ".go", BytesOf("go"));
        await([&] { return FileExists(second + ".waiting"); });
        WriteFile(second + ".go", BytesOf("go"));
        EXPECT_EQ(Wait(tavrel), 0) << Slurp(dir.File("err"));
        EXPECT_TRUE(FileExists(dir.File("a.jpg")));
        EXPECT_TRUE(FileExists(dir.File("b.jpg")));
    }
}

TEST(Batch, UsageErrorsExitTwoAndWriteNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-s", "0", "-o", "out", "in"},  {"-s", "x", "-o", "out", "in"},    {"-j", "0", "-o", "out", "in"},
        {"-j", "999", "-o", "out", "in"}, {"--timeout", "-1", "-o", "out", "in"}, {"--suffix", "a/b", "-o", "out", "in"},
        {"-s", "100", "in"},             {"-o", "out"},                      {"-o"},
        {"--nope", "-o", "out", "in"},   {"--manifest", "absent.txt"},      {"--memory-limit", "0", "-o", "out", "in"},
        {"--memory-limit", "2X", "-o", "out", "in"}, {"--memory-limit", "G", "-o", "out", "in"},
        {"--memory-limit", "1GB", "-o", "out", "in"}, {"--memory-limit", "99999999999T", "-o", "out", "in"},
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

// The run's standard error as a terminal shows it; `seen` is called with the
// text so far after every read.
std::string OnATerminal(const std::vector<std::string>& args, const std::string& program,
                        const std::function<void(const std::string&)>& seen = {}) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    std::string path = program;
    argv.push_back(path.data());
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
        if (seen) seen(text);
    }
    close(master);
    Wait(pid);
    return text;
}

// A `seen` for OnATerminal that lets the held picture go once the text shows `shown`.
std::function<void(const std::string&)> ReleaseWhenShown(const std::string& held, const std::string& shown) {
    return [=](const std::string& text) {
        if (text.find(shown) != std::string::npos && !FileExists(held + ".go")) WriteFile(held + ".go", BytesOf("go"));
    };
}

TEST(Batch, AProgressBarOnlyOnATerminalAndNotWhenQuiet) {
    TempDir dir;
    FakeHost host;
    // The waiting picture goes first (the largest) and holds the run until
    // the bar has been seen with nothing done.
    const std::string waiting = dir.File("in/wait.bmp");
    Bmp(waiting, 90, 90, kRed);
    Bmp(dir.File("in/a.bmp"), 30, 30, kRed);
    WriteFile(dir.File("m"), BytesOf(waiting + "\t" + dir.File("out/wait.jpg") + "\n" + dir.File("in/a.bmp") + "\t" +
                                   dir.File("out/a.jpg") + "\n"));
    const std::string bar =
        OnATerminal({"-j", "1", "--manifest", dir.File("m")}, host.program(), ReleaseWhenShown(waiting, "0/2  "));
    EXPECT_NE(bar.find("\r\033[K["), std::string::npos) << bar;
    EXPECT_NE(bar.find("0/2  "), std::string::npos) << bar;  // done/total while the first one runs
    EXPECT_NE(bar.find("files/s"), std::string::npos) << bar;
    EXPECT_NE(bar.find("tavrel: 2 converted, 0 skipped, 0 failed"), std::string::npos) << bar;

    // Quiet, the run is held a while after the picture has started, time
    // enough for a few redraws of a bar that should not be there.
    unlink((waiting + ".go").c_str());
    unlink((waiting + ".waiting").c_str());
    std::thread release([&] {
        while (!FileExists(waiting + ".waiting")) usleep(1000);
        usleep(300000);
        WriteFile(waiting + ".go", BytesOf("go"));
    });
    const std::string quiet = OnATerminal({"-q", "-j", "1", "--manifest", dir.File("m")}, host.program());
    release.join();
    EXPECT_EQ(quiet.find("files/s  "), std::string::npos) << quiet;
    EXPECT_NE(quiet.find("tavrel: 2 converted, 0 skipped, 0 failed"), std::string::npos) << quiet;
}

struct Stamp {
    ino_t inode;
    timespec mtime;
};

Stamp StampOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim};
}

// Sets the file's modification time to `base` plus `nanoseconds`.
void SetMtime(const std::string& path, timespec base, long nanoseconds) {
    const long long total = (long long)base.tv_sec * 1000000000 + base.tv_nsec + nanoseconds;
    base.tv_sec = time_t(total / 1000000000);
    base.tv_nsec = long(total % 1000000000);
    const timespec times[2] = {base, base};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(Batch, SkipExistingLeavesUpToDateThumbnailsAloneAndConvertsTheRest) {
    TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/a.bmp", 30, 30, kRed);
    Bmp(in + "/b.bmp", 30, 30, kBlue);
    Bmp(in + "/c.bmp", 30, 30, kGreen);
    Result first = Tavrel({"-s", "20", "-o", out, in});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("tavrel: 3 converted, 0 skipped, 0 failed in "), std::string::npos) << first.err;

    // a: its thumbnail a second newer. b: its source newer by a nanosecond.
    // c: the same time to the nanosecond, which is not newer.
    const Stamp b = StampOf(out + "/b.jpg"), c = StampOf(out + "/c.jpg");
    SetMtime(in + "/a.bmp", StampOf(out + "/a.jpg").mtime, -1000000000L);
    SetMtime(in + "/b.bmp", b.mtime, 1);
    SetMtime(in + "/c.bmp", c.mtime, 0);
    // No thumbnail yet, and none to be had: a damaged picture (an empty file
    // would be no picture, which a walk leaves alone) fails.
    std::vector<uint8_t> damaged = MakePng(8, 8, [](int, int) { return Rgba{1, 2, 3, 255}; });
    std::fill(damaged.begin() + 16, damaged.begin() + 20, 0);  // IHDR width 0
    WriteFile(in + "/d.bmp", damaged);
    const Stamp a = StampOf(out + "/a.jpg");

    Result again = Tavrel({"-s", "20", "--skip-existing", "-o", out, in});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_NE(again.err.find("tavrel: 2 converted, 1 skipped, 1 failed in "), std::string::npos) << again.err;
    const Stamp a2 = StampOf(out + "/a.jpg"), b2 = StampOf(out + "/b.jpg"), c2 = StampOf(out + "/c.jpg");
    EXPECT_EQ(a2.inode, a.inode);
    EXPECT_EQ(a2.mtime.tv_sec, a.mtime.tv_sec);
    EXPECT_EQ(a2.mtime.tv_nsec, a.mtime.tv_nsec);
    EXPECT_TRUE(b2.inode != b.inode || b2.mtime.tv_sec != b.mtime.tv_sec || b2.mtime.tv_nsec != b.mtime.tv_nsec);
    EXPECT_TRUE(c2.inode != c.inode || c2.mtime.tv_sec != c.mtime.tv_sec || c2.mtime.tv_nsec != c.mtime.tv_nsec);
    ExpectSquare(out + "/b.jpg", 20, kBlue);

    // Without the option every file is converted again.
    Result all = Tavrel({"-s", "20", "-o", out, in});
    EXPECT_NE(all.err.find("tavrel: 3 converted, 0 skipped, 1 failed in "), std::string::npos) << all.err;
    EXPECT_NE(StampOf(out + "/a.jpg").inode + StampOf(out + "/a.jpg").mtime.tv_nsec, a.inode + a.mtime.tv_nsec);
}


// Only a whole thumbnail of the side asked for is left alone: a save cut
// short, or a file written over by something else, is made again however
// new it is.
TEST(Batch, SkipExistingConvertsAgainWhatIsNotAWholeThumbnail) {
    TempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/model.bmp", 30, 30, kRed);
    ASSERT_EQ(Tavrel({"-s", "20", "-o", out, in}).status, 0);
    const std::vector<uint8_t> whole = ReadFile(out + "/model.jpg");
    ASSERT_GT(whole.size(), 100u);
    ASSERT_EQ(whole[whole.size() - 2], 0xFF);
    ASSERT_EQ(whole.back(), 0xD9);
    unlink((in + "/model.bmp").c_str());
    unlink((out + "/model.jpg").c_str());
    auto cut = [&](size_t n) { return std::vector<uint8_t>(whole.begin(), whole.begin() + long(n)); };
    std::vector<uint8_t> trailing = whole, bmp = MakeBmp24(20, 20, [](int, int) { return kRed; });
    trailing.push_back(0);
    bmp[bmp.size() - 2] = 0xFF;  // a BMP whose last pixel bytes look like a JPEG's end
    bmp.back() = 0xD9;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool skipped;
    } cases[] = {
        {"whole", whole, true},
        {"empty", {}, false},
        {"cut in half", cut(whole.size() / 2), false},
        {"the last byte missing", cut(whole.size() - 1), false},
        {"a byte after the end", trailing, false},
        {"another side", WithJpegSize(whole, 30, 30), false},
        {"not square", WithJpegSize(whole, 20, 30), false},
        {"no frame header", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9}, false},
        {"another format", bmp, false},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    for (size_t i = 0; i < count; ++i) {
        const std::string thumbnail = out + "/" + std::to_string(i) + ".jpg";
        Bmp(in + "/" + std::to_string(i) + ".bmp", 30, 30, kBlue);
        WriteFile(thumbnail, cases[i].bytes);
        // Newer than its source, by a second.
        SetMtime(in + "/" + std::to_string(i) + ".bmp", StampOf(thumbnail).mtime, -1000000000L);
    }
    Result r = Tavrel({"-s", "20", "--skip-existing", "-o", out, in});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tavrel: " + std::to_string(count - 1) + " converted, 1 skipped, 0 failed in "),
              std::string::npos)
        << r.err;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string thumbnail = out + "/" + std::to_string(i) + ".jpg";
        if (cases[i].skipped)
            EXPECT_EQ(ReadFile(thumbnail), cases[i].bytes);
        else
            ExpectSquare(thumbnail, 20, kBlue);
    }
}

// Removes nothing that might still be written: a process of this machine
// that is alive, or a file written lately (on shared storage it may be
// another machine's save), or anything not named exactly as the library
// names its temporary files, or anything in a folder the run does not write.
TEST(Batch, LeftoversOfGoneProcessesAreRemovedBesideTheDestinations) {
    TempDir dir;
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child), alive = std::to_string(getpid());
    Bmp(dir.File("in/a.bmp"), 20, 20, kRed);
    Bmp(dir.File("in/b.bmp"), 20, 20, kBlue);
    Bmp(dir.File("in/c.bmp"), 20, 20, kGreen);
    MakeDirs(dir.File("elsewhere"));
    MakeDirs(dir.File("made"));
    MakeDirs(dir.File("untouched"));
    MakeDirs(dir.File("out/.tav-" + dead + "-1F.tmp"));
    WriteFile(dir.File("out/.tav-" + dead + "-1F.tmp/inside"), BytesOf("a folder is no temporary file"));
    WriteFile(dir.File("elsewhere/old.jpg"), BytesOf("replaced through the link"));
    ASSERT_EQ(symlink("../elsewhere/old.jpg", dir.File("out/b.jpg").c_str()), 0);
    ASSERT_EQ(symlink("../made/c.jpg", dir.File("out/c.jpg").c_str()), 0);  // dangling: the save creates made/c.jpg
    const std::set<std::string> gone = {"out/.tav-" + dead + "-1A2B.tmp", "elsewhere/.tav-" + dead + "-3A.tmp",
                                        "made/.tav-" + dead + "-3B.tmp"};
    const std::set<std::string> kept = {
        "out/.tav-" + alive + "-1A2D.tmp",      // its process is alive
        "out/.tav-" + dead + "-1a2b.tmp",       // lowercase hex
        "out/.tav-" + dead + "-1A2B.tmp~",      // more after the name
        "out/x.tav-" + dead + "-1A2B.tmp",      // more before it
        "out/.tav-0" + dead + "-1A2B.tmp",      // a leading zero
        "out/.tav-" + dead + "-0A.tmp",         // a leading zero
        "out/.tav-" + dead + "-123456789.tmp",  // more than 32 bits
        "out/.tav-" + dead + "-.tmp",           // no number
        "out/.tav--1A2B.tmp",                   // no PID
        "untouched/.tav-" + dead + "-3C.tmp",   // no destination there
    };
    for (const std::string& name : gone) WriteFile(dir.File(name), BytesOf("part of a picture"));
    for (const std::string& name : kept) WriteFile(dir.File(name), BytesOf("part of a picture"));
    const std::string link = "out/.tav-" + dead + "-2F.tmp";  // a link is no temporary file
    ASSERT_EQ(symlink("../untouched", dir.File(link).c_str()), 0);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec hourAgo[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
    std::set<std::string> aged = Files(dir.path());
    aged.insert("out/.tav-" + dead + "-1F.tmp");
    for (const std::string& name : aged) {
        if (name.find(".tav") == std::string::npos) continue;
        ASSERT_EQ(utimensat(AT_FDCWD, dir.File(name).c_str(), hourAgo, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    // Written a moment ago by a process unknown here: perhaps another machine's.
    const std::string fresh = "out/.tav-" + dead + "-1A2C.tmp";
    WriteFile(dir.File(fresh), BytesOf("part of a picture"));
    const std::set<std::string> before = Files(dir.path());

    Result r = Tavrel({"-s", "20", "-o", dir.File("out"), dir.File("in")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> expected = before;
    for (const std::string& name : gone) expected.erase(name);
    expected.insert({"out/a.jpg", "made/c.jpg"});
    EXPECT_EQ(Files(dir.path()), expected);
    ExpectSquare(dir.File("elsewhere/old.jpg"), 20, kBlue);
    ExpectSquare(dir.File("made/c.jpg"), 20, kGreen);
}

TEST(Batch, AStopSignalKillsTheWorkersRemovesTheirFilesAndSaysHowFarItGot) {
    for (const auto& [signal, status] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        FakeHost host;
        // One worker, largest first: a is converted, the worker then hangs
        // mid-save on tmphang, and c is never given out.
        Bmp(dir.File("in/a.bmp"), 90, 90, kRed);
        Bmp(dir.File("in/tmphang.bmp"), 60, 60, kRed);
        Bmp(dir.File("in/c.bmp"), 30, 30, kBlue);
        const pid_t tavrel =
            Start({"-j", "1", "-o", dir.File("out"), dir.File("in")}, dir.File("err"), "", "/dev/null", host.program());
        ASSERT_NE(AwaitWhileRunning(tavrel, {dir.File("in/tmphang.bmp.waiting")}), "") << Slurp(dir.File("err"));
        const std::string worker = Slurp(dir.File("in/tmphang.bmp.waiting"));
        const std::string held = ".tav-" + worker.substr(0, worker.find('\n')) + "-1234.tmp";
        ASSERT_EQ(Files(dir.File("out")).count(held), 1u);  // the worker holds its save
        kill(tavrel, signal);
        int raw = 0;
        ASSERT_EQ(waitpid(tavrel, &raw, 0), tavrel);
        const std::string err = Slurp(dir.File("err"));
        ASSERT_TRUE(WIFEXITED(raw)) << err;
        EXPECT_EQ(WEXITSTATUS(raw), status) << err;
        EXPECT_NE(err.find("tavrel: 1 converted, 0 skipped, 0 failed, 1 stopped, 1 not started in "), std::string::npos)
            << err;
        EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"a.jpg"}));  // no temporary, no empty file
    }
}

TEST(Batch, KeepExtensionTellsApartPicturesOfTheSameStem) {
    TempDir dir;
    Bmp(dir.File("in/ladybird.png"), 20, 20, kRed);  // a BMP under another name: the library reads the bytes
    Bmp(dir.File("in/ladybird.bmp"), 20, 20, kBlue);
    Result clash = Tavrel({"--suffix", "_t", "-o", "out", "in"}, dir.path());
    EXPECT_EQ(clash.status, 2) << clash.err;
    EXPECT_NE(clash.err.find("would both write out/ladybird_t.jpg"), std::string::npos) << clash.err;
    EXPECT_NE(clash.err.find("tavrel: --keep-extension keeps the extensions apart (ladybird.bmp_t.jpg and "
                             "ladybird.png_t.jpg)\n"),
              std::string::npos)
        << clash.err;
    EXPECT_FALSE(FileExists(dir.File("out")));

    Result kept = Tavrel({"-s", "20", "--keep-extension", "--suffix", "_t", "-o", "out", "in"}, dir.path());
    EXPECT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(Files(dir.File("out")), (std::set<std::string>{"ladybird.png_t.jpg", "ladybird.bmp_t.jpg"}));
    ExpectSquare(dir.File("out/ladybird.png_t.jpg"), 20, kRed);
    ExpectSquare(dir.File("out/ladybird.bmp_t.jpg"), 20, kBlue);

    // The same name in two folders: keeping the extension would not help, so it is not offered.
    Bmp(dir.File("in2/ladybird.bmp"), 20, 20, kBlue);
    Result twice = Tavrel({"--keep-extension", "-o", "flat", "in/ladybird.bmp", "in2/ladybird.bmp"}, dir.path());
    EXPECT_EQ(twice.status, 2) << twice.err;
    EXPECT_NE(twice.err.find("would both write flat/ladybird.bmp.jpg"), std::string::npos) << twice.err;
    EXPECT_EQ(twice.err.find("--keep-extension"), std::string::npos) << twice.err;
}

TEST(Batch, TheRateIsShownOnlyWhenFilesWereConvertedOverATimeThatCanBeMeasured) {
    TempDir dir;
    FakeHost host;
    Bmp(dir.File("in/a.bmp"), 20, 20, kRed);
    // Nothing converted: every file fails, or every file is skipped.
    Result failed = Tavrel({"-o", dir.File("out"), dir.File("missing.bmp")}, "", "/dev/null", host.program());
    EXPECT_NE(failed.err.find("tavrel: 0 converted, 0 skipped, 1 failed in "), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("files/s"), std::string::npos) << failed.err;
    ASSERT_EQ(Tavrel({"-o", dir.File("out"), dir.File("in")}, "", "/dev/null", host.program()).status, 0);
    SetMtime(dir.File("in/a.bmp"), StampOf(dir.File("out/a.jpg")).mtime, -1000);
    Result skipped = Tavrel({"--skip-existing", "-o", dir.File("out"), dir.File("in")}, "", "/dev/null", host.program());
    EXPECT_NE(skipped.err.find("tavrel: 0 converted, 1 skipped, 0 failed in "), std::string::npos) << skipped.err;
    EXPECT_EQ(skipped.err.find("files/s"), std::string::npos) << skipped.err;

    // A run held past 0.1 s with a file converted has a rate.
    Bmp(dir.File("in/wait.bmp"), 20, 20, kRed);
    const pid_t tavrel = Start({"-o", dir.File("out2"), dir.File("in/wait.bmp")}, dir.File("err"), "", "/dev/null",
                               host.program());
    ASSERT_NE(AwaitWhileRunning(tavrel, {dir.File("in/wait.bmp.waiting")}), "") << Slurp(dir.File("err"));
    usleep(150000);
    WriteFile(dir.File("in/wait.bmp.go"), BytesOf("go"));
    EXPECT_EQ(Wait(tavrel), 0);
    const std::string held = Slurp(dir.File("err"));
    EXPECT_NE(held.find("tavrel: 1 converted, 0 skipped, 0 failed in "), std::string::npos) << held;
    EXPECT_NE(held.find(" files/s)\n"), std::string::npos) << held;
}

TEST(Batch, OptionSyntaxOfBothForms) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* writes;  // the file made, relative to the case's folder; empty: none
        int side;            // of what it writes
        Rgb colour;          // at its centre
        bool single;         // the single form: no summary
        const char* says;    // on standard output or error
    };
    const std::vector<Case> cases = {
        {"-h", {"-h"}, 0, "", 0, {}, true, "usage: tavrel SRC DST [SIDE]"},
        {"-h among batch options", {"-o", "out", "-h"}, 0, "", 0, {}, true, "usage: tavrel SRC DST [SIDE]"},
        // --timeout=0 (no limit): the case is the syntax, no clock plays a part.
        {"--option=value", {"--side=10", "--output=out", "--suffix=_t", "--jobs=1", "--timeout=0", "--memory-limit=1G", "in"},
         0, "out/a_t.jpg", 10, kRed, false, ""},
        {"--manifest=FILE", {"--side=10", "--manifest=m"}, 0, "from-manifest.jpg", 10, kRed, false, ""},
        {"an empty --side=", {"--side=", "-o", "out", "in"}, 2, "", 0, {}, true, "SIDE must be a positive integer"},
        {"a value for an option that takes none", {"--quiet=1", "-o", "out", "in"}, 2, "", 0, {}, true,
         "--quiet takes no value"},
        {"-- then the batch form's inputs", {"-s", "10", "-o", "out", "--", "-x.bmp"}, 0, "out/-x.jpg", 10, kBlue, false, ""},
        {"-- before the single form", {"--", "-x.bmp", "single.jpg"}, 0, "single.jpg", 500, kBlue, true, ""},
        {"-- before the single form with a side", {"--", "-x.bmp", "single.jpg", "10"}, 0, "single.jpg", 10, kBlue, true, ""},
        {"-- between the single form's names", {"-x.bmp", "--", "single.jpg"}, 2, "", 0, {}, true, "unknown option -x"},
        {"-- at the end of the single form", {"in/a.bmp", "single.jpg", "--"}, 0, "single.jpg", 500, kRed, true, ""},
        {"an option after -- is a name", {"-o", "out", "--", "-s"}, 1, "", 0, {}, false, "tavrel: failed: -s: hBmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Bmp(dir.File("in/a.bmp"), 20, 20, kRed);
        Bmp(dir.File("-x.bmp"), 20, 20, kBlue);
        WriteFile(dir.File("m"), BytesOf("in/a.bmp\tfrom-manifest.jpg\n"));
        const std::set<std::string> before = Files(dir.path());
        Result r = Tavrel(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << r.err;
        std::set<std::string> added;
        for (const std::string& f : Files(dir.path()))
            if (!before.count(f)) added.insert(f);
        EXPECT_EQ(added, *c.writes ? std::set<std::string>{c.writes} : std::set<std::string>{}) << r.err;
        if (*c.writes) ExpectSquare(dir.File(c.writes), c.side, c.colour);
        EXPECT_EQ(r.err.find(" converted, ") == std::string::npos, c.single) << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

TEST(Batch, TheProgressBarCountsSkippedFiles) {
    TempDir dir;
    FakeHost host;
    // The up-to-date file is the larger, so the one worker looks at it first
    // (the look is a worker's: its destination may be on storage that
    // stalls), and then holds the other while the bar is read.
    const std::string waiting = dir.File("in/wait.bmp");
    Bmp(waiting, 30, 30, kRed);
    Bmp(dir.File("in/a.bmp"), 90, 90, kRed);
    // Up to date: the thumbnail a second newer than its source.
    ASSERT_EQ(Tavrel({"-o", dir.File("out"), dir.File("in/a.bmp")}, "", "/dev/null", host.program()).status, 0);
    SetMtime(dir.File("in/a.bmp"), StampOf(dir.File("out/a.jpg")).mtime, -1000000000L);
    const std::string bar = OnATerminal({"-j", "1", "--skip-existing", "-o", dir.File("out"), dir.File("in")},
                                        host.program(), ReleaseWhenShown(waiting, "1 skipped  0 failed"));
    EXPECT_NE(bar.find("1/2  "), std::string::npos) << bar;  // the skipped file is done while the other runs
    EXPECT_NE(bar.find("1 skipped  0 failed"), std::string::npos) << bar;
    EXPECT_NE(bar.find("tavrel: 1 converted, 1 skipped, 0 failed"), std::string::npos) << bar;
}

}  // namespace
