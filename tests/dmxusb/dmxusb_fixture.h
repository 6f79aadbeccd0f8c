// What the dmxusb tests share: dmxusb as built, run through pipes with the
// USB-serial driver stand-in preloaded against the DMX USB PRO emulator (and,
// for --open, the OPEN DMX USB receiver model), and what they read back.
#ifndef DMXUSB_TEST_FIXTURE_H
#define DMXUSB_TEST_FIXTURE_H

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_program.h"
#include "test_support.h"
#include "widget_emulator.h"

namespace dmxusbtest {

using testbench::ProgramResult;
using testbench::RunProgram;
using testbench::Step;
using testbench::WidgetEmulator;
using Json = nlohmann::json;
using testsupport::StandinEnv;
using testsupport::TempDir;

const int kRunTimeoutMs = 20000;

inline ProgramResult Dmxusb(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {})
{
    std::vector<std::string> argv = {DMXUSB_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, env, kRunTimeoutMs);
}

// A shell command line (for standard input through a pipe).
inline ProgramResult Shell(const std::string& command, const std::vector<std::string>& env)
{
    return RunProgram({"/bin/sh", "-c", command}, env, kRunTimeoutMs);
}

inline std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The emulator's label 6 payloads (start code and levels).
inline std::vector<std::vector<uint8_t>> DmxOut(const WidgetEmulator& emu)
{
    std::vector<std::vector<uint8_t>> out;
    for (const testbench::Message& m : emu.Messages())
        if (m.label == 6 && m.endOk)
            out.push_back(m.payload);
    return out;
}

// A 513-byte label 6 payload: start code 0, then `levels` from slot 1.
inline std::vector<uint8_t> Universe(const std::vector<uint8_t>& levels)
{
    std::vector<uint8_t> u(513, 0);
    std::copy(levels.begin(), levels.end(), u.begin() + 1);
    return u;
}

// Starts `command` (a shell line, run with `setsid` so that it has no
// controlling terminal) in the background; the pid in *pid once it runs.
// Still running at the end, it gets SIGTERM.
class Background {
public:
    explicit Background(const std::string& command, const std::vector<std::string>& env)
    {
        pidFile_ = tmp_.File("pid");
        runner_ = std::thread([this, command, env] {
            result_ = Shell("setsid " + command + " & echo $! > '" + pidFile_ +
                                "'; wait $!; echo \"status=$?\"",
                            env);
            done_ = true;
        });
    }
    ~Background()
    {
        const pid_t pid = Pid();
        if (pid > 0 && !done_)
            kill(pid, SIGTERM);
        Wait();
    }
    // The pid once the shell has written it (0 after 10 s without).
    pid_t Pid() const
    {
        for (int i = 0; i < 1000; ++i) {
            const std::string text = Slurp(pidFile_);
            if (text.find('\n') != std::string::npos)
                return pid_t(std::strtol(text.c_str(), nullptr, 10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    const ProgramResult& Wait()
    {
        if (runner_.joinable())
            runner_.join();
        return result_;
    }

private:
    TempDir tmp_;
    std::string pidFile_;
    std::thread runner_;
    std::atomic<bool> done_{false};
    ProgramResult result_;
};

}  // namespace dmxusbtest

#endif
