// Streams in two processes: a node held by one stream is Busy to the other,
// which writes nothing to it (also when it reconnects), and a stream in a
// process without a controlling terminal survives an unplug and a replug.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "stream_fixture.h"

extern char** environ;

using namespace enttec;

namespace streamtest {
namespace {

// stream_child, with its standard input and output on pipes.
class Child {
public:
    Child(_EnttecInterfaces kind, const std::string& path, const std::string& devRoot, bool setsid)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args = {STREAM_CHILD_PATH, kind == OPEN_DMX_USB ? "open" : "pro", path,
                                         devRoot.empty() ? "/dev" : devRoot};
        if (setsid)
            args.push_back("setsid");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, STREAM_CHILD_PATH, &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (toChild_ >= 0)
            close(toChild_);
        if (fromChild_ >= 0)
            close(fromChild_);
    }
    bool Started() const { return pid_ > 0; }

    // Waits at most timeoutMs for a line; "" when none came.
    std::string Line(int timeoutMs)
    {
        const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const int64_t left = (end - NowNs()) / 1000000;
            pollfd p{fromChild_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, int(left)) <= 0)
                return "";
            char chunk[256];
            const ssize_t n = read(fromChild_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, size_t(n));
        }
    }
    // Waits for exactly this line, skipping others; false when it never came.
    bool Expect(const std::string& want, int timeoutMs)
    {
        const int64_t end = NowNs() + int64_t(timeoutMs) * 1000000;
        for (int64_t left = timeoutMs; left > 0; left = (end - NowNs()) / 1000000) {
            const std::string line = Line(int(left));
            if (line == want)
                return true;
            if (line.empty())
                return false;
        }
        return false;
    }
    // Ends its input and waits for it; the wait status.
    int Finish()
    {
        close(toChild_);
        toChild_ = -1;
        return Wait();
    }

private:
    int Wait()
    {
        int status = 0;
        while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
};

class ProcessTest : public StreamFixture, public ::testing::WithParamInterface<_EnttecInterfaces> {
protected:
    StreamResult OpenKind(DmxStreamOptions opt, const std::string& path)
    {
        opt.input = InputMode::Off;
        return GetParam() == OPEN_DMX_USB ? OpenOpen(opt, path) : OpenPro(opt, path);
    }
};

TEST_P(ProcessTest, NodeHeldByAnotherProcessIsBusyAndGetsNothing)
{
    if (GetParam() == OPEN_DMX_USB)
        emu.SetSilent(true);
    Child holder(GetParam(), emu.NodePath(), "", false);
    ASSERT_TRUE(holder.Started());
    ASSERT_TRUE(holder.Expect("state running", 3000));
    standin::ClearTrace();
    EXPECT_EQ(OpenKind(DmxStreamOptions(), emu.NodePath()), StreamResult::Busy);
    EXPECT_EQ(stream.OpenErrno(), EBUSY);
    EXPECT_EQ(stream.State(), StreamState::Stopped);
    EXPECT_EQ(standin::WriteCount(), 0u);
    EXPECT_TRUE(standin::Trace(standin::Req::SetAttr).empty());
    EXPECT_STREQ(StreamResultText(StreamResult::Busy), "in use by another program");
    const int status = holder.Finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(OpenKind(DmxStreamOptions(), emu.NodePath()), StreamResult::Ok);
}

// While another process holds the replugged node, the reconnecting stream
// writes nothing to it; it takes the node once the other lets it go.
TEST_P(ProcessTest, ReconnectTakesTheLockBeforeItWrites)
{
    UseDevRoot();
    if (GetParam() == OPEN_DMX_USB)
        emu.SetSilent(true);
    ASSERT_EQ(OpenKind(DmxStreamOptions(), emu.KernelPath()), StreamResult::Ok);
    ASSERT_TRUE(WaitFor([&] { return stream.Stats().framesSent >= 1; }, 2000));
    std::string said;  // the other process's last word on its open
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "the stream always reconnected before the other process: " << said;
        emu.Unplug();
        ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Lost; }, 1000));
        ASSERT_TRUE(emu.Replug());
        Child holder(GetParam(), emu.LinkPath(), devRoot, false);
        ASSERT_TRUE(holder.Started());
        const std::string opened = holder.Line(3000);
        said = opened;
        if (opened != "open ok")
            continue;  // the stream was first: unplug and try again
        ASSERT_TRUE(holder.Expect("state running", 3000));
        standin::Reresolve();
        const size_t written = standin::WrittenBytes().size();
        const uint64_t failures = stream.Stats().reopenFailures;
        SleepMs(600);
        EXPECT_EQ(stream.State(), StreamState::Lost);
        EXPECT_GE(stream.Stats().reopenFailures, failures + 2);
        EXPECT_EQ(standin::WrittenBytes().size(), written);
        holder.Finish();
        ASSERT_TRUE(WaitFor([&] { return stream.State() == StreamState::Running; }, 3000));
        return;
    }
}

// Without a controlling terminal (a service under setsid or systemd), a
// stream that took the node as its terminal would die of SIGHUP on unplug.
TEST_P(ProcessTest, StreamWithoutAControllingTerminalSurvivesUnplugAndReplug)
{
    UseDevRoot();
    if (GetParam() == OPEN_DMX_USB)
        emu.SetSilent(true);
    standin::Detach();  // the child drives the bare node
    Child service(GetParam(), emu.KernelPath(), devRoot, true);
    ASSERT_TRUE(service.Started());
    ASSERT_TRUE(service.Expect("state running", 3000));
    emu.Unplug();
    ASSERT_TRUE(service.Expect("state lost", 2000));
    ASSERT_TRUE(emu.Replug());
    ASSERT_TRUE(service.Expect("state running", 3000));
    const int status = service.Finish();
    EXPECT_TRUE(WIFEXITED(status)) << "killed by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProcessTest, ::testing::Values(OPEN_DMX_USB, DMX_USB_PRO),
                         [](const ::testing::TestParamInfo<_EnttecInterfaces>& i) {
                             return std::string(i.param == OPEN_DMX_USB ? "Open" : "Pro");
                         });

}  // namespace
}  // namespace streamtest
