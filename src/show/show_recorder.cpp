/*
 * Records live DMX, from input devices and from sACN or Art-Net universes, into one show file.
 * Listen builds the header and opens the network tap, and it must run before Create, which writes
 * that header and uses the saved options. Step is then called repeatedly to wait, read the network
 * and let the writer flush, while input frames arrive through the callbacks. Levels from both
 * kinds of source meet in Take, and mu_ guards the writer, ready_ and failure_. Levels that come
 * before Create succeeds or after Finish are dropped.
 */
#include <enttec/show/show_recorder.h>

#include <poll.h>

#include <algorithm>
#include <ctime>

namespace enttec {
namespace show {

namespace {

// The longest wait of a Step, so that the writer's flush is never late.
const int64_t kStepNs = 100000000;

int64_t WallMs()
{
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    return int64_t(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
}

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

std::string ShowRecorder::Listen(const std::vector<RecorderSource>& sources,
                                 const RecorderOptions& options)
{
    options_ = options;
    header_ = ShowHeader();
    header_.startUnixMs = WallMs();
    std::vector<NetUniverse> net;
    int inputs = 0;
    for (const RecorderSource& s : sources) {
        ShowUniverse u;
        u.kind = s.kind;
        // DMX inputs are numbered 1, 2, ... in source order and s.number is ignored for them;
        // network sources keep their own number.
        u.number = s.kind == SourceKind::DmxIn ? ++inputs : s.number;
        u.source =
            s.kind == SourceKind::DmxIn ? s.device.substr(0, size_t(kMaxNameBytes)) : options.bind;
        // The index is the header's size before push_back, so this must stay ahead of it. With
        // sources {DmxIn, Sacn 5}, the sACN entry gets index 1, the position Take later receives.
        if (s.kind != SourceKind::DmxIn)
            net.push_back({s.kind == SourceKind::Sacn ? net::Protocol::Sacn : net::Protocol::ArtNet,
                           s.number, int(header_.universes.size())});
        header_.universes.push_back(u);
    }
    if (net.empty())
        return std::string();
    return tap_.Open(
        options.bind, options.allow, options.merge, std::move(net),
        [this](int u, const uint8_t* levels) { Take(u, levels, kMaxSlots, MonotonicNs()); });
}

std::function<void(const DmxInputFrame&)> ShowRecorder::InputCallback(int u)
{
    return [this, u](const DmxInputFrame& f) { Take(u, f.slots, kMaxSlots, MonotonicNs()); };
}

ShowResult ShowRecorder::Create(const std::string& path, int64_t startNs)
{
    std::lock_guard<std::mutex> lock(mu_);
    startNs_ = startNs;
    ShowWriterOptions o;
    o.force = options_.force;
    const ShowResult r = writer_.Create(path, header_, o);
    // A failed Create leaves the gate closed and goes to the caller only; failure_ does not record
    // it.
    ready_ = r.Ok();
    return r;
}

void ShowRecorder::Step(int64_t untilNs, int stopFd)
{
    int64_t now = MonotonicNs();
    const int64_t next = std::min<int64_t>({tap_.Tick(now), untilNs, now + kStepNs});
    std::vector<pollfd> fds;
    for (int fd : tap_.Fds())
        fds.push_back({fd, POLLIN, 0});
    if (stopFd >= 0)
        fds.push_back({stopFd, POLLIN, 0});
    // Rounded up to whole milliseconds: 1200000 ns waits 2 ms. Rounding down would turn a wait
    // under 1 ms into 0 and spin until the deadline. A deadline already past gives 0.
    poll(fds.data(), nfds_t(fds.size()), int(std::max<int64_t>(0, (next - now + 999999) / 1000000)));
    now = MonotonicNs();
    for (const pollfd& p : fds) {
        // stopFd only ends the wait. It is not read here, so it stays readable for the caller.
        if (p.fd != stopFd && (p.revents & POLLIN))
            tap_.Read(p.fd, now);
    }
    // Locked only after the tap's work: the tap's callback enters Take, which locks this
    // non-recursive mutex itself.
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_)
        Keep(writer_.Tick(Ms(now)));
}

void ShowRecorder::Take(int u, const uint8_t* levels, int n, int64_t nowNs)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_)
        Keep(writer_.Take(u, Ms(nowNs), levels, n));
}

// Returns the first failure of the whole recording, not just of this call. A second call writes
// nothing and returns the same result.
ShowResult ShowRecorder::Finish(int64_t nowNs)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_)
        Keep(writer_.Finish(Ms(nowNs)));
    ready_ = false;
    return failure_;
}

ShowResult ShowRecorder::Failure()
{
    std::lock_guard<std::mutex> lock(mu_);
    return failure_;
}

uint64_t ShowRecorder::Bytes()
{
    std::lock_guard<std::mutex> lock(mu_);
    return writer_.Bytes();
}

uint64_t ShowRecorder::Changes()
{
    std::lock_guard<std::mutex> lock(mu_);
    return writer_.Changes();
}

// The caller holds mu_. Later failures are ignored, so the one reported is where the trouble
// began.
void ShowRecorder::Keep(const ShowResult& r)
{
    if (!r.Ok() && failure_.Ok())
        failure_ = r;
}

}  // namespace show
}  // namespace enttec
