// Where the benchmarks find a corpus file: the working folder, else the
// source tree the build folder sits in (build/NAME/bin/...).
#pragma once

#include <unistd.h>

#include <string>

inline std::string CorpusFile(const std::string& name) {
    const std::string rel = "bench/corpus/" + name;
    if (access(rel.c_str(), R_OK) == 0) return rel;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string dir(exe);
        for (int up = 0; up < 4; ++up) {
            dir = dir.substr(0, dir.find_last_of('/'));
            if (access((dir + "/" + rel).c_str(), R_OK) == 0) return dir + "/" + rel;
        }
    }
    return rel;
}
