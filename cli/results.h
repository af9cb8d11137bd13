// --results: one JSON line per job of a batch run, written as each job ends,
// for programs that drive tavrel (the Python binding's convert_many, job
// runners) rather than read its standard error.
#pragma once

#include <string>
#include <vector>

namespace tavrel_cli {

// How a job ended, as its record names it. NotAPicture: a file a folder
// walk found that has no picture format's signature, left alone.
enum class JobStatus { Converted, Skipped, Failed, TimedOut, Stopped, NotAPicture };

const char* StatusName(JobStatus status);

struct JobRecord {
    std::string source, destination;  // as the job holds them; an empty one is written as null
    JobStatus status = JobStatus::Failed;
    std::vector<std::string> messages;  // the library's, without their prefix
    std::string reason;                 // empty: null
    double seconds = 0;                 // a worker's time on the job
    int signal = 0;                     // what ended the worker holding it; 0: null
};

// A string's bytes as a JSON string: UTF-8 as it is; each byte that is not
// part of a UTF-8 sequence as \udcXX, the lone surrogate Python's
// surrogateescape gives it, so that os.fsencode(json.loads(...)) is the
// name's bytes again; control characters, the quote and the backslash escaped.
std::string JsonString(const std::string& bytes);

// The record as one line, with its newline.
std::string JsonLine(const JobRecord& record);

class ResultsFile {
public:
    ResultsFile() = default;
    ~ResultsFile();
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;

    // Opens `path` for writing, emptied ("-": standard output). False after
    // saying why.
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }

    // The record, in one write where the system allows it. False once a
    // write has failed (a reader gone, a full disk): later records are dropped.
    bool Write(const JobRecord& record);
    bool Broken() const { return broken_; }
    const std::string& Error() const { return error_; }

    // A pipe or socket, whose reader going away poll() reports on the
    // descriptor: -1 for anything else.
    int PollFd() const { return pollable_ && !broken_ ? fd_ : -1; }
    int Descriptor() const { return fd_; }
    void MarkGone();

private:
    int fd_ = -1;
    bool owned_ = false, pollable_ = false, broken_ = false;
    std::string path_, error_;
};

}  // namespace tavrel_cli
