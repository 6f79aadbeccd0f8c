#include "artnet_console.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace testbench {

namespace {

const uint16_t kOpPoll = 0x2000;
const uint16_t kOpPollReply = 0x2100;
const uint16_t kOpTodRequest = 0x8000;
const uint16_t kOpTodData = 0x8100;
const uint16_t kOpTodControl = 0x8200;
const uint16_t kOpRdm = 0x8300;

int64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ID, OpCode low byte first, protocol version 14 (ArtPollReply has none).
ConsoleBytes Header(uint16_t op, size_t n)
{
    ConsoleBytes b(n, 0);
    const char id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    std::memcpy(b.data(), id, 8);
    b[8] = uint8_t(op & 0xFF);
    b[9] = uint8_t(op >> 8);
    b[10] = 0;
    b[11] = 14;
    return b;
}

void PutUid(ConsoleBytes& b, size_t at, uint64_t uid)
{
    for (int i = 0; i < 6; ++i)
        b[at + size_t(i)] = uint8_t(uid >> (40 - 8 * i));
}

uint64_t GetUid(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i)
        v = v << 8 | p[i];
    return v;
}

int Be16(const uint8_t* p) { return p[0] << 8 | p[1]; }

// An ArtPollReply's ports: one a reply here (Art-Net 4's way), each with its
// bind index; a reply of several ports gives each its own.
void ReadReply(const ConsoleBytes& b, std::vector<ConsolePort>* out)
{
    if (b.size() < 239)
        return;
    const int ports = std::min(4, Be16(&b[172]));
    for (int i = 0; i < ports; ++i) {
        ConsolePort p;
        p.bindIndex = b[211] + i;
        p.portAddress = (b[18] & 0x7F) << 8 | (b[19] & 0x0F) << 4 | (b[190 + size_t(i)] & 0x0F);
        p.status1 = b[23];
        p.status2 = b[212];
        p.goodOutputA = b[182 + size_t(i)];
        p.goodOutputB = b[213 + size_t(i)];
        out->push_back(p);
    }
}

ConsoleAnswer ReadArtRdm(const ConsoleBytes& b, uint32_t from)
{
    ConsoleAnswer a;
    if (b.size() < 24 + 25)
        return a;
    a.got = true;
    a.from = from;
    a.fifoAvail = b[19];
    a.fifoMax = b[20];
    a.portAddress = (b[21] & 0x7F) << 8 | b[23];
    // The packet starts at its sub-start code; the checksum counts the start code 0xCC.
    const uint8_t* r = &b[24];
    const size_t n = b.size() - 24;
    unsigned sum = 0xCC;
    for (size_t i = 0; i + 2 < n; ++i)
        sum += r[i];
    a.checksumOk = r[1] + 1u == n && Be16(r + n - 2) == int(sum & 0xFFFF);
    a.destination = GetUid(r + 2);
    a.source = GetUid(r + 8);
    a.transaction = r[14];
    a.responseType = r[15];
    a.commandClass = r[19];
    a.pid = uint16_t(Be16(r + 20));
    const size_t pdl = r[22];
    if (23 + pdl + 2 <= n)
        a.data.assign(r + 23, r + 23 + pdl);
    return a;
}

}  // namespace

uint16_t ConsoleOpCode(const ConsoleBytes& b)
{
    if (b.size() < 10 || std::memcmp(b.data(), "Art-Net", 8) != 0)
        return 0;
    return uint16_t(b[8] | b[9] << 8);
}

ArtConsole::ArtConsole(uint32_t address, int port, uint64_t uid) : uid_(uid)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(uint16_t(port));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

ArtConsole::~ArtConsole()
{
    if (fd_ >= 0)
        close(fd_);
}

bool ArtConsole::SendRaw(uint32_t to, const ConsoleBytes& bytes, int port) const
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(to);
    a.sin_port = htons(uint16_t(port));
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(bytes.size());
}

std::optional<ConsoleBytes> ArtConsole::Next(const std::function<bool(const ConsoleBytes&)>& want,
                                             int timeoutMs, uint32_t* from)
{
    for (size_t i = 0; i < kept_.size(); ++i)
        if (want(kept_[i].bytes)) {
            ConsoleBytes b = std::move(kept_[i].bytes);
            if (from)
                *from = kept_[i].from;
            kept_.erase(kept_.begin() + long(i));
            return b;
        }
    const int64_t end = NowMs() + timeoutMs;
    for (;;) {
        const int64_t left = end - NowMs();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) != 1)
            return std::nullopt;
        uint8_t buf[2048];
        sockaddr_in a{};
        socklen_t len = sizeof a;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0)
            continue;
        ConsoleBytes b(buf, buf + n);
        const uint32_t source = ntohl(a.sin_addr.s_addr);
        if (want(b)) {
            if (from)
                *from = source;
            return b;
        }
        if (kept_.size() < 4096)
            kept_.push_back({std::move(b), source});
    }
}

std::vector<ConsolePort> ArtConsole::Poll(uint32_t to, int waitMs)
{
    ConsoleBytes poll = Header(kOpPoll, 14);
    std::vector<ConsolePort> ports;
    if (!SendRaw(to, poll))
        return ports;
    const int64_t end = NowMs() + waitMs;
    while (auto b = Next([](const ConsoleBytes& d) { return ConsoleOpCode(d) == kOpPollReply; },
                         int(std::max<int64_t>(0, end - NowMs())), nullptr))
        ReadReply(*b, &ports);
    return ports;
}

bool ArtConsole::RequestTod(uint32_t to, int net, const std::vector<int>& lowBytes)
{
    ConsoleBytes b = Header(kOpTodRequest, 24 + 32);
    b[21] = uint8_t(net);
    b[22] = 0x00;  // TodFull
    b[23] = uint8_t(lowBytes.size());
    for (size_t i = 0; i < lowBytes.size() && i < 32; ++i)
        b[24 + i] = uint8_t(lowBytes[i]);
    return SendRaw(to, b);
}

bool ArtConsole::Control(uint32_t to, int portAddress, int command)
{
    ConsoleBytes b = Header(kOpTodControl, 24);
    b[21] = uint8_t(portAddress >> 8);
    b[22] = uint8_t(command);
    b[23] = uint8_t(portAddress);
    return SendRaw(to, b);
}

std::optional<ConsoleTod> ArtConsole::WaitTod(int portAddress, int timeoutMs)
{
    const auto forPort = [portAddress](const ConsoleBytes& d) {
        return ConsoleOpCode(d) == kOpTodData && d.size() >= 28 &&
               ((d[21] & 0x7F) << 8 | d[23]) == portAddress;
    };
    const int64_t end = NowMs() + timeoutMs;
    std::map<int, std::vector<uint64_t>> blocks;
    ConsoleTod tod;
    tod.portAddress = portAddress;
    while (auto b = Next(forPort, int(std::max<int64_t>(0, end - NowMs())), &tod.from)) {
        const ConsoleBytes& d = *b;
        tod.nak = d[22] == 0xFF;
        const int total = Be16(&d[24]);
        std::vector<uint64_t>& uids = blocks[d[26]];
        uids.clear();
        for (int i = 0; i < d[27] && 28 + 6 * size_t(i) + 6 <= d.size(); ++i)
            uids.push_back(GetUid(&d[28 + 6 * size_t(i)]));
        size_t have = 0;
        for (const auto& kv : blocks)
            have += kv.second.size();
        if (tod.nak || have >= size_t(total)) {
            for (const auto& kv : blocks)
                tod.uids.insert(tod.uids.end(), kv.second.begin(), kv.second.end());
            tod.blocks = int(blocks.size());
            return tod;
        }
    }
    return std::nullopt;
}

ConsoleBytes ArtConsole::Request(uint64_t destination, uint8_t commandClass, uint16_t pid,
                                 const ConsoleBytes& data, uint16_t subDevice)
{
    ConsoleBytes f(24 + data.size() + 2, 0);
    f[0] = 0xCC;
    f[1] = 0x01;
    f[2] = uint8_t(24 + data.size());
    PutUid(f, 3, destination);
    PutUid(f, 9, uid_);
    f[15] = ++transaction_;
    f[16] = 1;  // port
    f[17] = 0;
    f[18] = uint8_t(subDevice >> 8);
    f[19] = uint8_t(subDevice);
    f[20] = commandClass;
    f[21] = uint8_t(pid >> 8);
    f[22] = uint8_t(pid);
    f[23] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), f.begin() + 24);
    unsigned sum = 0;
    for (size_t i = 0; i + 2 < f.size(); ++i)
        sum += f[i];
    f[f.size() - 2] = uint8_t(sum >> 8);
    f[f.size() - 1] = uint8_t(sum);
    return f;
}

ConsoleBytes ArtConsole::ArtRdmOf(int portAddress, const ConsoleBytes& frame)
{
    ConsoleBytes b = Header(kOpRdm, 24 + frame.size() - 1);
    b[12] = 0x01;
    b[21] = uint8_t(portAddress >> 8);
    b[22] = 0x00;  // ArProcess
    b[23] = uint8_t(portAddress);
    std::copy(frame.begin() + 1, frame.end(), b.begin() + 24);
    return b;
}

uint8_t ArtConsole::SendRdm(uint32_t to, int portAddress, const ConsoleBytes& frame)
{
    SendRaw(to, ArtRdmOf(portAddress, frame));
    return frame[15];
}

ConsoleAnswer ArtConsole::WaitRdm(uint8_t transaction, int timeoutMs)
{
    uint32_t from = 0;
    const auto mine = [transaction](const ConsoleBytes& d) {
        return ConsoleOpCode(d) == kOpRdm && d.size() >= 24 + 25 && d[24 + 14] == transaction;
    };
    const std::optional<ConsoleBytes> b = Next(mine, timeoutMs, &from);
    return b ? ReadArtRdm(*b, from) : ConsoleAnswer();
}

ConsoleAnswer ArtConsole::Get(uint32_t to, int portAddress, uint64_t uid, uint16_t pid,
                              const ConsoleBytes& data, int timeoutMs)
{
    return WaitRdm(SendRdm(to, portAddress, Request(uid, 0x20, pid, data)), timeoutMs);
}

ConsoleAnswer ArtConsole::Set(uint32_t to, int portAddress, uint64_t uid, uint16_t pid,
                              const ConsoleBytes& data, int timeoutMs)
{
    return WaitRdm(SendRdm(to, portAddress, Request(uid, 0x30, pid, data)), timeoutMs);
}

std::vector<ConsoleBytes> ArtConsole::Drain(uint16_t opcode, int timeoutMs)
{
    std::vector<ConsoleBytes> got;
    const int64_t end = NowMs() + timeoutMs;
    while (auto b = Next([opcode](const ConsoleBytes& d) { return ConsoleOpCode(d) == opcode; },
                         int(std::max<int64_t>(0, end - NowMs())), nullptr))
        got.push_back(std::move(*b));
    return got;
}

}  // namespace testbench
