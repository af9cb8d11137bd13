// Running the built tavrel as a user would, for the tests of its batch
// form: a child process with its standard streams in files, and a copy of it
// beside the fake library (tests/cli/fake_library.cpp).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support.h"

namespace cli_host {

struct Result {
    int status = -1;
    std::string err, out;
};

inline std::string Slurp(const std::string& path) {
    auto v = testing_support::ReadFile(path);
    return std::string(v.begin(), v.end());
}

// Starts `program` (the built tavrel unless told) with the arguments in
// `cwd`, standard error into `errFile`, standard input from `inFile`, and
// the environment's `knob` (NAME=VALUE) when given.
// GCC 12's LeakSanitizer crashes scanning the dynamic TLS of a library loaded
// with dlopen, which would turn a good run's exit status into 1: the leak
// check (the parent's, and each worker's) leaves TLS out and still runs, and
// does not list the suppressions it used. Without the sanitizers it does nothing.
inline pid_t Start(const std::vector<std::string>& args, const std::string& errFile, const std::string& cwd = "",
                   const std::string& inFile = "/dev/null", const std::string& program = TAVREL_CLI_PATH,
                   const std::string& outFile = "/dev/null", const std::string& knob = "") {
    std::vector<char*> argv;
    std::string path = program;
    argv.push_back(path.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* lsan = getenv("LSAN_OPTIONS");
    const std::string options = std::string(lsan && *lsan ? lsan + std::string(":") : "") + "use_tls=0:print_suppressions=0";
    std::string setting = knob;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("LSAN_OPTIONS", options.c_str(), 1);
        if (!setting.empty()) putenv(setting.data());
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        int in = open(inFile.c_str(), O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

inline int Wait(pid_t pid) {
    int raw = 0;
    if (waitpid(pid, &raw, 0) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

inline Result Tavrel(const std::vector<std::string>& args, const std::string& cwd = "",
                     const std::string& inFile = "/dev/null", const std::string& program = TAVREL_CLI_PATH,
                     const std::string& knob = "") {
    testing_support::TempDir logs;
    Result r;
    r.status = Wait(Start(args, logs.File("err"), cwd, inFile, program, logs.File("out"), knob));
    r.err = Slurp(logs.File("err"));
    r.out = Slurp(logs.File("out"));
    return r;
}

// A copy of tavrel beside the stand-in library (tests/cli/fake_library.cpp),
// which hangs, aborts, holds or keeps memory or leaves a temporary file when
// the source's name says so: workers that misbehave at a known point,
// however fast the machine.
class FakeHost {
public:
    FakeHost() {
        Copy(TAVREL_CLI_PATH, program());
        Copy(TAVREL_FAKE_LIBRARY_PATH, dir_.File("libTavrel.so.1"));
    }
    std::string program() const { return dir_.File("tavrel"); }

private:
    static void Copy(const std::string& from, const std::string& to) {
        testing_support::WriteFile(to, testing_support::ReadFile(from));
        chmod(to.c_str(), 0755);
    }
    testing_support::TempDir dir_;
};

// Waits for one of `paths` while `pid` runs: the first that appears, or ""
// when the run ended first.
inline std::string AwaitWhileRunning(pid_t pid, const std::vector<std::string>& paths) {
    for (;;) {
        for (const std::string& path : paths)
            if (testing_support::FileExists(path)) return path;
        if (waitpid(pid, nullptr, WNOHANG) == pid) return "";
        usleep(1000);
    }
}

}  // namespace cli_host
