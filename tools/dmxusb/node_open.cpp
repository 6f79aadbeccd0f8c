#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

#include <enttec/widget_rules.h>

namespace dmxusb {

NodeFailure CheckNode(const std::string& path)
{
    NodeFailure f;
    struct stat st;
    if (path.empty()) {
        f.result = StreamResult::NoSuchNode;
    } else if (stat(path.c_str(), &st) != 0 ||
               (S_ISCHR(st.st_mode) && access(path.c_str(), R_OK | W_OK) != 0)) {
        f.error = errno;
        f.result = StreamResultOfErrno(f.error);
    } else if (!S_ISCHR(st.st_mode)) {
        f.result = StreamResult::NotATerminal;
    }
    return f;
}

NodeFailure OpenNode(const std::string& path, CRS232& port)
{
    NodeFailure f = CheckNode(path);
    if (f.result != StreamResult::Ok)
        return f;
    // Never the controlling terminal of a process that has none (one under
    // setsid would get SIGHUP on an unplug), and never left to a child.
    if (port.OpenSerial(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) != 0) {
        f.error = errno;
        f.result = StreamResultOfErrno(f.error);
        return f;
    }
    if (isatty(port.GetPortDescriptor()) != 1) {
        port.CloseSerial();
        f.result = StreamResult::NotATerminal;
    }
    return f;
}

NodeFailure OpenPro(const std::string& path, CRS232& port)
{
    const NodeFailure f = OpenNode(path, port);
    if (f.result != StreamResult::Ok)
        return f;
    enttec::SetUpProLine(port);
    // The set-up leaves the descriptor blocking; the detection's and label
    // 4's writes are bounded only on a non-blocking one.
    port.SetNonBlocking(true);
    return f;
}

ProbeResult Detect(CRS232& port, const std::string& path, WidgetInfo* info)
{
    WaitNotice notice("the DMX USB PRO on " + path + " to answer (at most " +
                          std::to_string(kDetectMs / 1000) + " s)",
                      kNoticeMs);
    return ProbeWidget(port, kDetectMs, info);
}

struct WaitNotice::State {
    int done[2] = {-1, -1};  // Done writes a byte; the thread's poll ends
    std::thread thread;
};

WaitNotice::WaitNotice(std::string what, int afterMs) : state_(nullptr)
{
    if (isatty(STDERR_FILENO) != 1)
        return;
    State* s = new State;
    if (pipe2(s->done, O_CLOEXEC) != 0) {
        delete s;
        return;
    }
    // Without a thread there is no notice; the wait itself goes on.
    try {
        s->thread = std::thread([s, what, afterMs] {
            // poll's limit runs on the monotonic clock; EINTR cannot cut it
            // (the thread blocks nothing, but SA_RESTART does not restart poll).
            const int64_t end = NowNs() + int64_t(afterMs) * 1000000;
            for (int64_t now = NowNs(); now < end; now = NowNs()) {
                struct pollfd p = {s->done[0], POLLIN, 0};
                if (poll(&p, 1, int((end - now + 999999) / 1000000)) > 0)
                    return;
            }
            std::fprintf(stderr, "dmxusb: waiting for %s ...\n", what.c_str());
        });
    } catch (const std::system_error&) {
        close(s->done[0]);
        close(s->done[1]);
        delete s;
        return;
    }
    state_ = s;
}

void WaitNotice::Done()
{
    if (!state_)
        return;
    const char byte = 1;
    ssize_t ignored = write(state_->done[1], &byte, 1);
    (void)ignored;
    state_->thread.join();
    close(state_->done[0]);
    close(state_->done[1]);
    delete state_;
    state_ = nullptr;
}

WaitNotice::~WaitNotice() { Done(); }

}  // namespace dmxusb
