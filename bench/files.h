// Files for the benchmarks: where a corpus file is, and reading one whole.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A corpus file: from the working folder, else from the source tree the
// build folder sits in (build/NAME/bin/...).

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

// One fread of the whole file into a buffer of its size.
inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        if (std::fseek(f, 0, SEEK_END) == 0) {
            const long size = std::ftell(f);
            std::fseek(f, 0, SEEK_SET);
            if (size > 0) {
                bytes.resize(size_t(size));
                bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
            }
        }
        std::fclose(f);
    }
    return bytes;
}
