// An Art-Net console with RDM, for tests of a gateway: it polls, asks for
// the tables of devices, and gets and sets parameters through ArtRdm. Every
// packet is laid out here from the protocol's tables, byte by byte, with no
// code of the library, so that a fault in the library's codecs cannot hide
// itself. IPv4 UDP only; addresses in host byte order.
#ifndef DMX_TESTBENCH_ARTNET_CONSOLE_H
#define DMX_TESTBENCH_ARTNET_CONSOLE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace testbench {

using ConsoleBytes = std::vector<uint8_t>;

// One port of a node, from its ArtPollReply.
struct ConsolePort {
    int bindIndex = 0;
    int portAddress = 0;
    uint8_t status1 = 0;
    uint8_t status2 = 0;
    uint8_t goodOutputA = 0;
    uint8_t goodOutputB = 0;
    bool NodeDoesRdm() const { return (status1 & 0x02) != 0; }
    bool RdmEnabled() const { return (goodOutputB & 0x80) == 0; }
    bool DiscoveryRunning() const { return (goodOutputB & 0x20) == 0; }
    bool BackgroundOff() const { return (goodOutputB & 0x10) != 0; }
};

// A port's table as ArtTodData gave it, every block joined.
struct ConsoleTod {
    int portAddress = 0;
    bool nak = false;
    int blocks = 0;
    uint32_t from = 0;
    std::vector<uint64_t> uids;  // manufacturer << 32 | device
};

// An ArtRdm that came back, its RDM packet taken apart.
struct ConsoleAnswer {
    bool got = false;
    uint32_t from = 0;
    int portAddress = 0;
    uint8_t fifoAvail = 0;
    uint8_t fifoMax = 0;
    bool checksumOk = false;
    uint64_t destination = 0;
    uint64_t source = 0;
    uint8_t transaction = 0;
    uint8_t responseType = 0;  // 0 ACK, 1 ACK_TIMER, 2 NACK_REASON, 3 ACK_OVERFLOW
    uint8_t commandClass = 0;
    uint16_t pid = 0;
    ConsoleBytes data;
};

class ArtConsole {
public:
    static constexpr uint64_t kBroadcastUid = 0xFFFFFFFFFFFFull;
    static constexpr int kPort = 6454;

    // Listens on address:port (6454 by default: the port a gateway answers to).
    explicit ArtConsole(uint32_t address, int port = kPort, uint64_t uid = 0x7FF100000042ull);
    ~ArtConsole();
    ArtConsole(const ArtConsole&) = delete;
    ArtConsole& operator=(const ArtConsole&) = delete;
    bool Ok() const { return fd_ >= 0; }
    uint64_t Uid() const { return uid_; }

    bool SendRaw(uint32_t to, const ConsoleBytes& bytes, int port = kPort) const;
    // ArtPoll, then the replies that come within waitMs.
    std::vector<ConsolePort> Poll(uint32_t to, int waitMs);
    // ArtTodRequest for net's low bytes; ArtTodControl of one port-address.
    bool RequestTod(uint32_t to, int net, const std::vector<int>& lowBytes);
    bool Control(uint32_t to, int portAddress, int command);
    // The next whole table of a port (every block of it) within timeoutMs.
    std::optional<ConsoleTod> WaitTod(int portAddress, int timeoutMs);

    // An RDM request (from the start code, checksum made here) to a UID.
    ConsoleBytes Request(uint64_t destination, uint8_t commandClass, uint16_t pid,
                         const ConsoleBytes& data = {}, uint16_t subDevice = 0);
    // The RDM packet in an ArtRdm (its start code left off).
    static ConsoleBytes ArtRdmOf(int portAddress, const ConsoleBytes& frame);
    // Sends the request through the gateway; its transaction number.
    uint8_t SendRdm(uint32_t to, int portAddress, const ConsoleBytes& frame);
    // The ArtRdm answering `transaction` within timeoutMs (got false: none).
    ConsoleAnswer WaitRdm(uint8_t transaction, int timeoutMs);
    ConsoleAnswer Get(uint32_t to, int portAddress, uint64_t uid, uint16_t pid,
                      const ConsoleBytes& data = {}, int timeoutMs = 1000);
    ConsoleAnswer Set(uint32_t to, int portAddress, uint64_t uid, uint16_t pid, const ConsoleBytes& data,
                      int timeoutMs = 1000);
    // Every datagram of an OpCode received within timeoutMs (ArtTodData 0x8100, ArtRdm 0x8300).
    std::vector<ConsoleBytes> Drain(uint16_t opcode, int timeoutMs);

private:
    // The first datagram (kept ones first) that `want` takes, within timeoutMs.
    std::optional<ConsoleBytes> Next(const std::function<bool(const ConsoleBytes&)>& want, int timeoutMs,
                                     uint32_t* from);
    int fd_ = -1;
    uint64_t uid_;
    uint8_t transaction_ = 0;
    struct Kept {
        ConsoleBytes bytes;
        uint32_t from;
    };
    std::vector<Kept> kept_;
};

// The Art-Net OpCode of a datagram, 0 when it is none.
uint16_t ConsoleOpCode(const ConsoleBytes& b);

}  // namespace testbench

#endif
