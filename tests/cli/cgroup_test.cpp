// A process's cgroup limits, read from a folder tree that stands in for
// /sys/fs/cgroup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "cgroup.h"
#include "support.h"

using namespace testing_support;
using tavrel_cli::CgroupLimits;

namespace {

void MakeDirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void Put(const std::string& path, const std::string& text) {
    MakeDirs(path.substr(0, path.rfind('/')));
    WriteFile(path, BytesOf(text));
}

constexpr uint64_t kMiB = uint64_t(1) << 20;

}  // namespace

TEST(Cgroup, TheOwnCgroupIsTheUnifiedLine) {
    const struct {
        const char* text;
        const char* path;
    } cases[] = {
        {"0::/user.slice/user-1000.slice/session-2.scope\n", "/user.slice/user-1000.slice/session-2.scope"},
        {"12:memory:/docker/abc\n1:name=systemd:/docker/abc\n0::/docker/abc\n", "/docker/abc"},
        {"0::/\n", "/"},
        {"0::/last line without its newline", "/last line without its newline"},
        {"4:memory:/job\n3:cpu:/job\n", ""},  // cgroup v1 alone
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tavrel_cli::CgroupPath(c.text), c.path) << c.text;
}

// The tightest of the cgroup's limits and its parents'; page cache the
// kernel can take back is no use of memory.
TEST(Cgroup, TheTightestLimitOnTheWayUpHolds) {
    const struct {
        const char* name;
        std::map<std::string, std::string> files;  // below the root
        int cpus;
        uint64_t memoryLeft;
    } cases[] = {
        {"no limits at all", {{"job/cpu.max", "max 100000\n"}, {"job/memory.max", "max\n"}, {"job/memory.current", "5\n"}},
         0, UINT64_MAX},
        {"no files", {}, 0, UINT64_MAX},
        {"two and a half CPUs", {{"job/cpu.max", "250000 100000\n"}}, 3, UINT64_MAX},
        {"a tenth of one", {{"job/cpu.max", "10000 100000\n"}}, 1, UINT64_MAX},
        {"the parent's is tighter", {{"cpu.max", "200000 100000\n"}, {"job/cpu.max", "400000 100000\n"}}, 2, UINT64_MAX},
        {"the parent's is looser", {{"cpu.max", "800000 100000\n"}, {"job/cpu.max", "150000 50000\n"}}, 3, UINT64_MAX},
        {"memory", {{"job/memory.max", "1073741824\n"}, {"job/memory.current", "268435456\n"}}, 0, 768 * kMiB},
        {"page cache comes back",
         {{"job/memory.max", "1073741824\n"},
          {"job/memory.current", "268435456\n"},
          {"job/memory.stat", "anon 1000\nfile 268435456\ninactive_file 134217728\nactive_file 4096\n"}},
         0, 896 * kMiB},
        {"over the limit already", {{"job/memory.max", "1000\n"}, {"job/memory.current", "2000\n"}}, 0, 0},
        {"the grandparent's memory is tighter",
         {{"memory.max", "536870912\n"}, {"memory.current", "436207616\n"}, {"job/memory.max", "max\n"},
          {"job/memory.current", "1\n"}},
         0, 96 * kMiB},
        {"a limit without its use is not read", {{"job/memory.max", "1000\n"}}, 0, UINT64_MAX},
        {"what is not a number", {{"job/cpu.max", "lots 100000\n"}, {"job/memory.max", "1G\n"}, {"job/memory.current", "1\n"}},
         0, UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        MakeDirs(root.File("job"));
        for (const auto& [name, text] : c.files) Put(root.File(name), text);
        const CgroupLimits limits = tavrel_cli::ReadCgroupLimits(root.path(), "/job");
        EXPECT_EQ(limits.cpus, c.cpus);
        EXPECT_EQ(limits.memoryLeft, c.memoryLeft);
    }
}

// A cgroup deeper down, and the root's own files (a container's root
// cgroup has them).
TEST(Cgroup, EveryLevelIsRead) {
    TempDir root;
    Put(root.File("cpu.max"), "100000 100000\n");
    Put(root.File("a/b/c/memory.max"), "2048\n");
    Put(root.File("a/b/c/memory.current"), "1024\n");
    const CgroupLimits deep = tavrel_cli::ReadCgroupLimits(root.path(), "/a/b/c");
    EXPECT_EQ(deep.cpus, 1);
    EXPECT_EQ(deep.memoryLeft, 1024u);
    EXPECT_EQ(tavrel_cli::ReadCgroupLimits(root.path(), "/").cpus, 1);
    EXPECT_EQ(tavrel_cli::ReadCgroupLimits(root.path(), "").cpus, 0);  // no cgroup v2 at all
}
