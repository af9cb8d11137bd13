// What the process's cgroup (v2) allows it: a container's or a batch
// scheduler's share of the machine, which the CPU affinity and
// /proc/meminfo do not show.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel_cli {

struct CgroupLimits {
    int cpus = 0;                     // whole CPUs of time cpu.max allows; 0: no limit
    uint64_t memoryLeft = UINT64_MAX;  // what memory.max leaves beside what cannot be reclaimed
};

// The process's cgroup from the text of /proc/self/cgroup: the path of its
// "0::" line, "" when there is none (cgroup v1 alone).
std::string CgroupPath(const std::string& procText);

// The tightest limits of the cgroup at `path` below `root` and of each
// cgroup above it (a parent's limit holds for all below it).
CgroupLimits ReadCgroupLimits(const std::string& root, const std::string& path);

// This process's limits. The hierarchy is /sys/fs/cgroup (or its unified/
// beside the v1 controllers), or the folder TAVREL_TEST_CGROUP_ROOT names:
// the tests' stand-in for it.
CgroupLimits OwnCgroupLimits();

}  // namespace tavrel_cli
