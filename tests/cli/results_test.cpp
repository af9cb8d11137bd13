// --results: one JSON line for every job of a batch run, written as the job
// ends, whatever becomes of it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "host.h"
#include "results.h"
#include "support.h"

using namespace cli_host;
using namespace testing_support;

namespace {

void Bmp(const std::string& path, int side) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    WriteFile(path, MakeBmp24(side, side, [](int, int) { return Rgb{200, 40, 40}; }));
}

// The time a record gives ("seconds":N.NNN); -1 when there is none of that form.
double Seconds(const std::string& line, size_t* at = nullptr, size_t* end = nullptr) {
    static const std::string kField = "\"seconds\":";
    const size_t start = line.find(kField);
    if (start == std::string::npos) return -1;
    size_t stop = start + kField.size();
    while (stop < line.size() && ((line[stop] >= '0' && line[stop] <= '9') || line[stop] == '.')) ++stop;
    const std::string number = line.substr(start + kField.size(), stop - start - kField.size());
    const size_t dot = number.find('.');
    if (dot == std::string::npos || dot == 0 || number.size() - dot != 4) return -1;
    if (at) *at = start + kField.size();
    if (end) *end = stop;
    return std::stod(number);
}

// The lines of a results file, each with its time replaced by S: the time
// is the one field a test cannot know.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        size_t from, to;
        if (Seconds(line, &from, &to) >= 0) line.replace(from, to - from, "S");
        lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A record as tavrel writes it (paths here are ASCII without quotes).
std::string Line(const std::string& source, const std::string& destination, const char* status,
                 const std::vector<std::string>& messages, const std::string& reason, const char* signal = nullptr) {
    std::string line = "{\"source\":\"" + source + "\",\"destination\":" +
                       (destination.empty() ? "null" : "\"" + destination + "\"") + ",\"status\":\"" + status +
                       "\",\"messages\":[";
    for (size_t i = 0; i < messages.size(); ++i) line += (i ? ",\"" : "\"") + messages[i] + "\"";
    line += "],\"reason\":" + (reason.empty() ? std::string("null") : "\"" + reason + "\"") +
            ",\"seconds\":S,\"signal\":" + (signal ? "\"" + std::string(signal) + "\"" : std::string("null")) + "}";
    return line;
}

void MakeOld(const std::string& path) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec hourAgo[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0) << path;
}

TEST(Results, NamesAreJsonStringsThatGiveTheirBytesBack) {
    const struct {
        std::string bytes, json;
    } cases[] = {
        {"plain/a.jpg", "\"plain/a.jpg\""},
        {"q\"uote\\back", "\"q\\\"uote\\\\back\""},
        {"line\nfeed\r\ttab\x01\x1f\x7f", "\"line\\nfeed\\r\\ttab\\u0001\\u001f\\u007f\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},  // UTF-8 stays as it is
        // Bytes that are not UTF-8, as Python's surrogateescape holds them.
        {"caf\xe9.jpg", "\"caf\\udce9.jpg\""},
        {"\xff\xfe", "\"\\udcff\\udcfe\""},
        {"over\xc0\xaflong", "\"over\\udcc0\\udcaflong\""},
        {"surrogate\xed\xb3\xa9", "\"surrogate\\udced\\udcb3\\udca9\""},  // U+DCE9 in UTF-8 is not a name's byte
        {"cut\xe2\x82", "\"cut\\udce2\\udc82\""},
        {"past\xf4\x90\x80\x80", "\"past\\udcf4\\udc90\\udc80\\udc80\""},
        {std::string("nul\0in", 6), "\"nul\\u0000in\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(tavrel_cli::JsonString(c.bytes), c.json) << c.bytes;
}

// One run that ends its jobs every way there is, each in one record: the
// same statuses, messages and reasons as the failure lines on standard error.
TEST(Results, EveryJobHasOneRecordSayingHowItEnded) {
    TempDir dir;
    FakeHost host;
    const std::string in = dir.File("in"), out = dir.File("out");
    Bmp(in + "/good.bmp", 30);
    Bmp(in + "/old.bmp", 30);
    Bmp(in + "/abort.bmp", 40);
    Bmp(in + "/0hang.bmp", 50);
    Bmp(in + "/sub/x.bmp", 20);
    WriteFile(in + "/notes.txt", BytesOf("no picture here\n"));
    WriteFile(in + "/.nomedia", {});
    ASSERT_EQ(Tavrel({"-o", out, in + "/old.bmp"}, "", "/dev/null", host.program()).status, 0);
    MakeOld(in + "/old.bmp");
    WriteFile(out + "/sub", BytesOf("where the folder sub/ should go"));
    const std::string missing = dir.File("missing.bmp");

    // The hang never returns: the limit ends it. The stand-in's other
    // conversions take milliseconds.
    Result r = Tavrel({"-j", "2", "--timeout", "3", "--skip-existing", "--results", dir.File("r.jsonl"), "-o", out, in,
                       missing},
                      "", "/dev/null", host.program());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Sorted(Lines(Slurp(dir.File("r.jsonl")))),
              Sorted({
                  Line(in + "/good.bmp", out + "/good.jpg", "converted", {}, ""),
                  Line(in + "/old.bmp", out + "/old.jpg", "skipped", {}, ""),
                  Line(in + "/abort.bmp", out + "/abort.jpg", "failed", {}, "the worker crashed (Aborted)", "SIGABRT"),
                  Line(in + "/0hang.bmp", out + "/0hang.jpg", "timed-out", {}, "timed out after 3 s", "SIGKILL"),
                  Line(in + "/sub/x.bmp", out + "/sub/x.jpg", "failed", {},
                       "cannot create the folder " + out + "/sub: Not a directory"),
                  Line(missing, out + "/missing.jpg", "failed", {missing, "hBmp"}, "no such file"),
                  Line(in + "/notes.txt", out + "/notes.jpg", "not-a-picture", {}, "not a known picture format"),
                  Line(in + "/.nomedia", out + "/.nomedia.jpg", "not-a-picture", {}, "empty"),
              }))
        << r.err;
    // Standard error is as it is without records.
    EXPECT_NE(r.err.find("tavrel: failed: " + missing + ": hBmp (no such file)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tavrel: failed: " + in + "/0hang.bmp: timed out after 3 s\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tavrel: 1 converted, 1 skipped, 4 failed, 2 not pictures in "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("{\""), std::string::npos) << r.err;
}

// The time in a record is the worker's on that job: a conversion held for
// a while shows at least that long.
TEST(Results, TheSecondsAreTheWorkersTimeOnTheJob) {
    TempDir dir;
    FakeHost host;
    const std::string held = dir.File("in/wait.bmp");
    Bmp(held, 30);
    const pid_t tavrel = Start({"--results", dir.File("r.jsonl"), "-o", dir.File("out"), held}, dir.File("err"), "",
                               "/dev/null", host.program());
    ASSERT_NE(AwaitWhileRunning(tavrel, {held + ".waiting"}), "") << Slurp(dir.File("err"));
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {  // at least half a second, however the machine is loaded
        usleep(100000);
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 500000000L);
    WriteFile(held + ".go", BytesOf("go"));
    EXPECT_EQ(Wait(tavrel), 0) << Slurp(dir.File("err"));
    const std::string text = Slurp(dir.File("r.jsonl"));
    EXPECT_GE(Seconds(text), 0.5) << text;
}

// Each record is out as soon as its job ends, while later jobs still run:
// here on standard output, which then holds nothing else.
TEST(Results, EachRecordIsOutAsItsJobEnds) {
    TempDir dir;
    FakeHost host;
    const std::string first = dir.File("in/a.bmp"), held = dir.File("in/wait.bmp"), out = dir.File("out");
    Bmp(first, 60);  // the largest: done first by the one worker
    Bmp(held, 30);
    const pid_t tavrel = Start({"-j", "1", "--results", "-", "-o", out, dir.File("in")}, dir.File("err"), "",
                               "/dev/null", host.program(), dir.File("stdout"));
    ASSERT_NE(AwaitWhileRunning(tavrel, {held + ".waiting"}), "") << Slurp(dir.File("err"));
    EXPECT_EQ(Lines(Slurp(dir.File("stdout"))), std::vector<std::string>{Line(first, out + "/a.jpg", "converted", {}, "")});
    WriteFile(held + ".go", BytesOf("go"));
    EXPECT_EQ(Wait(tavrel), 0) << Slurp(dir.File("err"));
    EXPECT_EQ(Lines(Slurp(dir.File("stdout"))),
              (std::vector<std::string>{Line(first, out + "/a.jpg", "converted", {}, ""),
                                        Line(held, out + "/wait.jpg", "converted", {}, "")}));
}

// Stopped by a signal, the job in hand and those never started each get a
// record, with the signal that stopped the run.
TEST(Results, JobsStoppedOrNeverStartedBySignalHaveRecords) {
    TempDir dir;
    FakeHost host;
    const std::string out = dir.File("out");
    Bmp(dir.File("in/a.bmp"), 90);
    Bmp(dir.File("in/tmphang.bmp"), 60);
    Bmp(dir.File("in/c.bmp"), 30);
    const pid_t tavrel = Start({"-j", "1", "--results", dir.File("r.jsonl"), "-o", out, dir.File("in")},
                               dir.File("err"), "", "/dev/null", host.program());
    ASSERT_NE(AwaitWhileRunning(tavrel, {dir.File("in/tmphang.bmp.waiting")}), "") << Slurp(dir.File("err"));
    kill(tavrel, SIGTERM);
    EXPECT_EQ(Wait(tavrel), 143);
    EXPECT_EQ(Lines(Slurp(dir.File("r.jsonl"))),
              (std::vector<std::string>{
                  Line(dir.File("in/a.bmp"), out + "/a.jpg", "converted", {}, ""),
                  Line(dir.File("in/tmphang.bmp"), out + "/tmphang.jpg", "stopped", {}, "the run was stopped by SIGTERM",
                       "SIGKILL"),
                  Line(dir.File("in/c.bmp"), out + "/c.jpg", "stopped", {},
                       "not started: the run was stopped by SIGTERM"),
              }));
}

// A run refused for its clashes still gives every job its record, and the
// records may not go where the run reads or writes: that is refused before
// the file is touched.
TEST(Results, ARefusedRunRecordsEveryJobAndTheRecordsGoNowhereTheRunUses) {
    TempDir dir;
    Bmp(dir.File("in/x.bmp"), 20);
    Bmp(dir.File("in2/x.bmp"), 20);
    Bmp(dir.File("in3/y.bmp"), 20);
    Result r = Tavrel({"--results", "r.jsonl", "-o", "out", "in", "in2", "in3"}, dir.path());
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string clash = "in/x.bmp and in2/x.bmp would both write out/x.jpg";
    EXPECT_EQ(Sorted(Lines(Slurp(dir.File("r.jsonl")))),
              Sorted({Line("in/x.bmp", "out/x.jpg", "failed", {}, clash),
                      Line("in2/x.bmp", "out/x.jpg", "failed", {}, clash),
                      Line("in3/y.bmp", "out/y.jpg", "stopped", {}, "not started: the run has clashing outputs")}));
    EXPECT_FALSE(FileExists(dir.File("out")));

    WriteFile(dir.File("m"), BytesOf("in/x.bmp\tout/a.jpg\n"));
    WriteFile(dir.File("out/a.jpg"), BytesOf("an old thumbnail"));
    const struct {
        std::vector<std::string> args;
        const char* file;  // the file the records would have replaced
        const char* says;
    } refused[] = {
        {{"--results", "in/x.bmp", "-o", "out", "in"}, "in/x.bmp", "the results file in/x.bmp is an input (in/x.bmp)"},
        {{"--results", "out/a.jpg", "--manifest", "m"}, "out/a.jpg", "the results file out/a.jpg is the output of in/x.bmp"},
        {{"--results", "m", "--manifest", "m"}, "m", "the results file m is the manifest m"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.says);
        const std::vector<uint8_t> before = ReadFile(dir.File(c.file));
        Result refusal = Tavrel(c.args, dir.path());
        EXPECT_EQ(refusal.status, 2) << refusal.err;
        EXPECT_NE(refusal.err.find(std::string("tavrel: ") + c.says + "\n"), std::string::npos) << refusal.err;
        EXPECT_EQ(ReadFile(dir.File(c.file)), before);
    }
    // One not yet there that a job would create is refused too, and not made.
    Result ahead = Tavrel({"--results", "out/x.jpg", "-o", "out", "in"}, dir.path());
    EXPECT_EQ(ahead.status, 2) << ahead.err;
    EXPECT_FALSE(FileExists(dir.File("out/x.jpg")));
}

// When the reader of the records goes away (the program that started
// tavrel was killed), the run stops as on a signal: nothing more would be
// recorded, and the work would be done again by whoever takes it over.
TEST(Results, TheRunStopsWhenTheRecordsReaderGoes) {
    TempDir dir;
    FakeHost host;
    const std::string out = dir.File("out"), fifo = dir.File("records");
    Bmp(dir.File("in/a.bmp"), 90);
    Bmp(dir.File("in/tmphang.bmp"), 60);
    Bmp(dir.File("in/c.bmp"), 30);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t tavrel =
        Start({"-j", "1", "--results", fifo, "-o", out, dir.File("in")}, dir.File("err"), "", "/dev/null", host.program());
    const int reader = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    char c;
    while (got.find('\n') == std::string::npos && read(reader, &c, 1) == 1) got += c;
    EXPECT_EQ(Lines(got)[0], Line(dir.File("in/a.bmp"), out + "/a.jpg", "converted", {}, ""));
    ASSERT_NE(AwaitWhileRunning(tavrel, {dir.File("in/tmphang.bmp.waiting")}), "") << Slurp(dir.File("err"));
    close(reader);
    EXPECT_EQ(Wait(tavrel), 1);
    const std::string err = Slurp(dir.File("err"));
    EXPECT_NE(err.find("tavrel: cannot write the results " + fifo + ": Broken pipe; stopping\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("tavrel: 1 converted, 0 skipped, 0 failed, 1 stopped, 1 not started in "), std::string::npos)
        << err;
    // The worker that held the save is gone, and its temporary file with it.
    EXPECT_EQ(Listing(out), std::set<std::string>{"a.jpg"});
}

}  // namespace
