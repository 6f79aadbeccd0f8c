// A stream in a process of its own, for the tests of two processes and of a
// process without a controlling terminal:
//   stream_child open|pro PATH DEVROOT [setsid]
// Prints "open RESULT" once Open returns, then "state running" / "state
// lost" / "state stopped" as the state changes, and stops the stream and
// exits 0 when its standard input ends (3 when Open failed).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <enttec/dmx_stream.h>

using namespace enttec;

namespace {

void Say(const std::string& line)
{
    const std::string out = line + "\n";
    (void)!write(1, out.data(), out.size());
}

// The stream's thread may tell a state before Open has returned: those
// lines wait for the open line, so that it always comes first.
std::mutex sayLock;
bool opened = false;
std::vector<std::string> early;

void SayState(const std::string& line)
{
    std::lock_guard<std::mutex> hold(sayLock);
    if (opened)
        Say(line);
    else
        early.push_back(line);
}

void SayOpened(const std::string& line)
{
    std::lock_guard<std::mutex> hold(sayLock);
    Say(line);
    for (const std::string& e : early)
        Say(e);
    opened = true;
}

const char* StateName(StreamState s)
{
    switch (s) {
    case StreamState::Running: return "running";
    case StreamState::Lost: return "lost";
    case StreamState::Stopped: return "stopped";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    if (argc > 4 && strcmp(argv[4], "setsid") == 0 && setsid() == -1)
        return 2;
    const _EnttecInterfaces kind = strcmp(argv[1], "open") == 0 ? OPEN_DMX_USB : DMX_USB_PRO;
    DmxStreamOptions opt;
    opt.input = InputMode::Off;
    opt.devRoot = argv[3];
    DmxStream stream;
    stream.SetStateCallback([](StreamState s) { SayState(std::string("state ") + StateName(s)); });
    const StreamResult r = stream.Open(argv[2], kind, opt);
    SayOpened(std::string("open ") + StreamResultText(r));
    if (r != StreamResult::Ok)
        return 3;
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    stream.Stop();
    return 0;
}
