#include "cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel_cli {

namespace {

// A small file of the hierarchy whole, "" when it cannot be read.
std::string Slurp(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || text.size() > (1 << 20)) break;
        text.append(buffer, size_t(n));
    }
    close(fd);
    return text;
}

bool Number(const char* text, uint64_t& value) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (errno != 0 || (*end && *end != '\n' && *end != ' ')) return false;
    value = n;
    return true;
}

// "QUOTA PERIOD" in microseconds, or "max PERIOD": whole CPUs, rounded up; 0 for none.
int CpusOf(const std::string& text) {
    uint64_t quota = 0, period = 0;
    const size_t space = text.find(' ');
    if (space == std::string::npos || !Number(text.c_str(), quota) || !Number(text.c_str() + space + 1, period) ||
        quota == 0 || period == 0)
        return 0;
    const uint64_t cpus = (quota + period - 1) / period;
    return int(std::min<uint64_t>(cpus, 1 << 20));
}

// inactive_file of memory.stat: page cache the kernel takes back before it
// kills anything, counted in memory.current all the same.
uint64_t Reclaimable(const std::string& stat) {
    for (size_t at = 0; at < stat.size();) {
        size_t end = stat.find('\n', at);
        if (end == std::string::npos) end = stat.size();
        uint64_t value = 0;
        if (stat.compare(at, 14, "inactive_file ") == 0 && Number(stat.c_str() + at + 14, value)) return value;
        at = end + 1;
    }
    return 0;
}

}  // namespace

std::string CgroupPath(const std::string& procText) {
    for (size_t at = 0; at < procText.size();) {
        size_t end = procText.find('\n', at);
        if (end == std::string::npos) end = procText.size();
        if (procText.compare(at, 3, "0::") == 0) return procText.substr(at + 3, end - at - 3);
        at = end + 1;
    }
    return "";
}

CgroupLimits ReadCgroupLimits(const std::string& root, const std::string& path) {
    CgroupLimits limits;
    if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos) return limits;
    std::string at = path;
    for (;;) {
        while (at.size() > 1 && at.back() == '/') at.pop_back();
        const std::string folder = root + (at == "/" ? "" : at) + "/";
        if (const int cpus = CpusOf(Slurp(folder + "cpu.max")); cpus > 0 && (limits.cpus == 0 || cpus < limits.cpus))
            limits.cpus = cpus;
        uint64_t max = 0, current = 0;
        if (Number(Slurp(folder + "memory.max").c_str(), max) && Number(Slurp(folder + "memory.current").c_str(), current)) {
            const uint64_t held = current - std::min(current, Reclaimable(Slurp(folder + "memory.stat")));
            limits.memoryLeft = std::min(limits.memoryLeft, max > held ? max - held : 0);
        }
        if (at == "/") break;
        const size_t slash = at.rfind('/');
        at.resize(slash == 0 ? 1 : slash);
    }
    return limits;
}

CgroupLimits OwnCgroupLimits() {
    const char* test = std::getenv("TAVREL_TEST_CGROUP_ROOT");
    std::string root = test && *test ? test : "/sys/fs/cgroup";
    // Beside the v1 controllers, systemd mounts the v2 hierarchy there.
    if (access((root + "/cgroup.controllers").c_str(), F_OK) != 0 &&
        access((root + "/unified/cgroup.controllers").c_str(), F_OK) == 0)
        root += "/unified";
    return ReadCgroupLimits(root, CgroupPath(Slurp("/proc/self/cgroup")));
}

}  // namespace tavrel_cli
