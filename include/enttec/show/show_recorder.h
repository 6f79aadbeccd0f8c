// Recording a show: DMX inputs and network universes into a show file
// (dmxusb-show(5)). The network universes are received as the bridge
// receives them: the allowed networks, the bind address, one Merger a
// universe with its priority, merge and loss rules.
#ifndef ENTTEC_SHOW_SHOW_RECORDER_H
#define ENTTEC_SHOW_SHOW_RECORDER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <enttec/dmx_stream.h>
#include <enttec/net/dmx_bridge.h>
#include <enttec/net/merger.h>
#include <enttec/show/show_file.h>

namespace enttec {
namespace show {

struct RecorderSource {
    SourceKind kind = SourceKind::DmxIn;
    std::string device;  // DmxIn: the DMX USB PRO's node
    int number = 0;  // Sacn: the universe; ArtNet: the port-address
};

struct RecorderOptions {
    std::string bind = "0.0.0.0";
    std::vector<std::string> allow;  // CIDR networks; none: every sender
    net::MergerOptions merge;
    bool force = false;  // replace an existing file
};

struct NetUniverse {
    net::Protocol protocol = net::Protocol::Sacn;
    int number = 0;  // sACN universe or Art-Net port-address
    int index = 0;  // the show's universe
};

// The network universes' sockets and mergers; their merged levels handed on
// when they change. Used from one thread.
class ShowNetTap {
public:
    using Changed = std::function<void(int index, const uint8_t* levels)>;
    ShowNetTap() = default;
    ShowNetTap(const ShowNetTap&) = delete;
    ShowNetTap& operator=(const ShowNetTap&) = delete;
    ~ShowNetTap();
    // Binds what the universes need and joins their groups: "" or why not.
    std::string Open(const std::string& bind, const std::vector<std::string>& allow,
                     const net::MergerOptions& merge, std::vector<NetUniverse> universes,
                     Changed changed);
    const std::vector<int>& Fds() const { return fds_; }
    // Reads what the socket has (bounded), merging it.
    void Read(int fd, int64_t nowNs);
    // Timeouts; the earliest time it has work again.
    int64_t Tick(int64_t nowNs);

private:
    void Take(const uint8_t* p, size_t n, bool sacn, uint32_t from, int64_t nowNs);
    void Flush();

    std::vector<int> fds_;
    int sacnFd_ = -1;
    std::vector<net::Cidr> allow_;
    std::vector<NetUniverse> universes_;
    std::vector<std::unique_ptr<net::Merger>> mergers_;
    Changed changed_;
};

// The sources, the network tap and the writer. Listen, then open the DMX
// inputs' streams with InputCallback(u), then Create; Step until the end,
// then Finish. Take and InputCallback's callbacks may be called from any
// thread; the rest from one.
class ShowRecorder {
public:
    // The header (start time now on the wall clock) and the network
    // universes' sockets: "" or why not. Levels come in only after Create.
    std::string Listen(const std::vector<RecorderSource>& sources, const RecorderOptions& options);
    const ShowHeader& Header() const { return header_; }
    // For the stream of a DMX input: its frames as universe u's levels.
    std::function<void(const DmxInputFrame&)> InputCallback(int u);
    // The file (FILE.part until Finish); times count from startNs on the
    // monotonic clock.
    ShowResult Create(const std::string& path, int64_t startNs);
    // Waits until untilNs at most (or stopFd readable, when >= 0), reads
    // the network, and makes the file durable when due.
    void Step(int64_t untilNs, int stopFd);
    void Take(int u, const uint8_t* levels, int n, int64_t nowNs);
    ShowResult Finish(int64_t nowNs);
    // The first failure of the writer, if any.
    ShowResult Failure();
    uint64_t Bytes();
    uint64_t Changes();
    int64_t Ms(int64_t nowNs) const { return (nowNs - startNs_) / 1000000; }

private:
    void Keep(const ShowResult& r);

    RecorderOptions options_;
    ShowHeader header_;
    ShowNetTap tap_;
    std::mutex mu_;
    ShowWriter writer_;
    ShowResult failure_;
    int64_t startNs_ = 0;
    bool ready_ = false;
};

}  // namespace show
}  // namespace enttec

#endif
