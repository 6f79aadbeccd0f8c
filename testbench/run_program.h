// Running a program for end-to-end tests, and reading a stand-in trace file.
#ifndef DMX_TESTBENCH_RUN_PROGRAM_H
#define DMX_TESTBENCH_RUN_PROGRAM_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testbench {

struct ProgramResult {
    int status = -1;  // exit code, or -signal when killed by a signal
    bool timedOut = false;  // killed (SIGKILL) because time ran out
    std::string out;  // everything written on stdout
    std::string err;  // everything written on stderr
};

// The environment of this process with `extra` ("NAME=value") in place of
// its variables of those names: execve's list keeps both of two, and getenv
// takes the first.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

// Runs argv[0] (looked up in PATH) with argv, the environment of this
// process plus `extraEnv` ("NAME=value", replacing a variable of that name),
// stdin from /dev/null, stdout and stderr through pipes. The child gets its
// own process group; after `timeoutMs` the whole group is killed. A program
// that cannot be started gives status 127 and a line on `err`.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                         int timeoutMs);

// One line of a DMX_STANDIN_TRACE file (format in usbserial_standin.h).
struct TraceLine {
    std::string name;  // "Write", "BreakOn", ...
    int64_t ns = 0;
    int result = 0;
    std::map<std::string, std::string> fields;  // key=value items
    std::vector<uint8_t> bytes;  // Write: the bytes as asked
    // A numeric field (hex with 0x, or decimal); `missing` when absent.
    long long Num(const std::string& key, long long missing = -1) const;
};

// Every well-formed line of the file, in order; empty when it cannot be read.
std::vector<TraceLine> ReadTraceFile(const std::string& path);

}  // namespace testbench

#endif
