#include "identity.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "leftovers.h"

namespace tavrel_cli {

namespace {

std::string DevIno(const struct stat& st) {
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// What --keep-extension would name a job's output: STEM<suffix>.jpg becomes
// NAME<suffix>.jpg.
std::string KeptName(const Job& job) {
    const std::string name = BaseName(job.source);
    return name + BaseName(job.destination).substr(Stem(name).size());
}

}  // namespace

std::string Identity(std::string path, bool creatable) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return "=" + DevIno(st);
    if (!creatable) return "";
    path = FinalPath(path);  // a dangling link creates the file it points at
    std::string folder = path, rest;
    for (;;) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        const size_t slash = folder.rfind('/');
        const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
        rest = rest.empty() ? name : name + "/" + rest;
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
        if (stat(folder.c_str(), &st) == 0) break;
        if (folder == "." || folder == "/") return "";
    }
    // Below the existing folder nothing is a link yet, so the rest reads as written.
    std::string tail = std::filesystem::path(rest).lexically_normal().string();
    while (tail.compare(0, 3, "../") == 0) {
        folder += "/..";
        tail.erase(0, 3);
    }
    char real[PATH_MAX];
    if (!realpath(folder.c_str(), real) || stat(real, &st) != 0) return "";
    return "+" + DevIno(st) + "/" + tail;
}


bool CheckCollisions(const std::vector<Job>& jobs, Clashes* found, const std::string& results) {
    std::unordered_map<std::string, size_t> writers, readers;
    std::vector<std::string> sources(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i].error.empty()) {
            sources[i] = Identity(jobs[i].source, false);
            if (!sources[i].empty()) readers.emplace(sources[i], i);
        }
    size_t clashes = 0;
    std::string sameStem;  // two names told apart only by their extensions, as --keep-extension names them
    if (found) *found = Clashes{std::vector<std::string>(jobs.size()), false};
    auto report = [&](const std::string& text, size_t writer, size_t other) {
        if (++clashes <= 20) std::fprintf(stderr, "tavrel: %s\n", text.c_str());
        if (!found) return;
        for (size_t job : {writer, other})
            if (job < jobs.size() && found->byJob[job].empty()) found->byJob[job] = text;
    };
    // The records must not land on a file the run reads or writes.
    const std::string resultsKey = results.empty() || results == "-" ? "" : Identity(results, true);
    auto resultsClash = [&](const std::string& text) {
        report("the results file " + results + " " + text, SIZE_MAX, SIZE_MAX);
        if (found) found->results = true;
    };
    if (!resultsKey.empty())
        if (auto reader = readers.find(resultsKey); reader != readers.end())
            resultsClash("is an input (" + jobs[reader->second].source + ")");
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (!jobs[i].error.empty()) continue;
        const std::string key = Identity(jobs[i].destination, true);
        if (key.empty()) continue;  // no folder to create it in: the job fails on its own
        if (key == resultsKey) resultsClash("is the output of " + jobs[i].source);
        auto [it, fresh] = writers.emplace(key, i);
        if (!fresh) {
            const Job& other = jobs[it->second];
            report(other.source + " and " + jobs[i].source + " would both write " + jobs[i].destination, i, it->second);
            if (sameStem.empty() && other.named && jobs[i].named && BaseName(other.source) != BaseName(jobs[i].source))
                sameStem = KeptName(other) + " and " + KeptName(jobs[i]);
        }
        if (key == sources[i])
            report(jobs[i].source + " would be replaced by its own thumbnail " + jobs[i].destination, i, SIZE_MAX);
        else if (auto reader = readers.find(key); reader != readers.end())
            report(jobs[reader->second].source + " is an input and the output of " + jobs[i].source, i, SIZE_MAX);
    }
    if (clashes == 0) return true;
    if (clashes > 20) std::fprintf(stderr, "tavrel: ... %zu clashes in all\n", clashes);
    if (!sameStem.empty())
        std::fprintf(stderr, "tavrel: --keep-extension keeps the extensions apart (%s)\n", sameStem.c_str());
    std::fputs("tavrel: nothing was converted\n", stderr);
    return false;
}

bool ResultsApart(const BatchOptions& o) {
    if (o.results.empty() || o.results == "-") return true;
    struct stat results, manifest;
    if (stat(o.results.c_str(), &results) != 0) return true;
    for (const std::string& m : o.manifests)
        if (m != "-" && stat(m.c_str(), &manifest) == 0 && manifest.st_dev == results.st_dev &&
            manifest.st_ino == results.st_ino) {
            std::fprintf(stderr, "tavrel: the results file %s is the manifest %s\ntavrel: nothing was converted\n",
                         o.results.c_str(), m.c_str());
            return false;
        }
    return true;
}

}  // namespace tavrel_cli
