// Hand-made sACN and Art-Net packets, byte by byte from the protocol tables,
// without the codecs' encoders.
#ifndef DMX_TESTS_NET_PACKETS_H
#define DMX_TESTS_NET_PACKETS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nettest {

using Bytes = std::vector<uint8_t>;

// Stores the high byte first, so 0x726E goes in as 0x72, 0x6E. Nothing is bounds checked: at + 1
// must lie inside b.
inline void Put16(Bytes& b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void Put32(Bytes& b, size_t at, uint32_t v)
{
    Put16(b, at, v >> 16);
    Put16(b, at + 2, v & 0xFFFF);
}

struct SacnFields {
    uint8_t cidByte = 0x11;  // the CID is 16 times this byte
    std::string name = "desk";
    int priority = 100;
    int universe = 1;
    int sequence = 0;
    int options = 0;
    int syncAddress = 0;
    int startCode = 0;
    Bytes slots = Bytes(512, 0);
};

// A data packet as the table lays it out.
inline Bytes SacnPacketOf(const SacnFields& f)
{
    // The slots start at byte 126, so the default 512 make a packet of 638 bytes.
    const size_t n = 126 + f.slots.size();
    Bytes b(n, 0);
    Put16(b, 0, 0x0010);
    Put16(b, 2, 0x0000);
    const char id[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    std::memcpy(&b[4], id, 12);
    // The low 12 bits count from this field to the packet's end, under a top nibble of 7. With 638
    // bytes that is 622, 0x26E, stored as 0x726E; the fields at 38 and 115 do the same with 600
    // and 523.
    Put16(b, 16, 0x7000 | unsigned(n - 16));
    Put32(b, 18, 0x00000004);
    std::memset(&b[22], f.cidByte, 16);
    Put16(b, 38, 0x7000 | unsigned(n - 38));
    Put32(b, 40, 0x00000002);
    // The name must fit the 64 bytes up to the priority at 108. The zeroed buffer pads a shorter
    // one.
    std::memcpy(&b[44], f.name.data(), f.name.size());
    b[108] = uint8_t(f.priority);
    Put16(b, 109, unsigned(f.syncAddress));
    b[111] = uint8_t(f.sequence);
    b[112] = uint8_t(f.options);
    Put16(b, 113, unsigned(f.universe));
    Put16(b, 115, 0x7000 | unsigned(n - 115));
    b[117] = 0x02;
    b[118] = 0xA1;
    Put16(b, 119, 0x0000);
    Put16(b, 121, 0x0001);
    // The start code counts too: 512 slots give 513.
    Put16(b, 123, unsigned(1 + f.slots.size()));
    b[125] = uint8_t(f.startCode);
    if (!f.slots.empty())
        std::memcpy(&b[126], f.slots.data(), f.slots.size());
    return b;
}

inline Bytes SacnSyncOf(uint8_t cidByte, int sequence, int address)
{
    Bytes b(49, 0);
    Put16(b, 0, 0x0010);
    const char id[12] = {'A', 'S', 'C', '-', 'E', '1', '.', '1', '7', 0, 0, 0};
    std::memcpy(&b[4], id, 12);
    // The same rule as in a data packet, on 49 bytes: 49 - 16 is 33 and 49 - 38 is 11.
    Put16(b, 16, 0x7000 | 33);
    Put32(b, 18, 0x00000008);
    std::memset(&b[22], cidByte, 16);
    Put16(b, 38, 0x7000 | 11);
    Put32(b, 40, 0x00000001);
    b[44] = uint8_t(sequence);
    Put16(b, 45, unsigned(address));
    return b;
}

inline Bytes ArtHeader(uint16_t opcode, size_t n)
{
    Bytes b(n, 0);
    const char id[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    std::memcpy(&b[0], id, 8);
    // The opcode goes low byte first, unlike Put16: 0x5000 becomes 0x00, 0x50.
    b[8] = uint8_t(opcode & 0xFF);
    b[9] = uint8_t(opcode >> 8);
    if (n >= 12) {
        b[10] = 0;
        b[11] = 14;
    }
    return b;
}

// ArtDmx to a port-address with these levels (length = levels.size()).
inline Bytes ArtDmxOf(int portAddress, const Bytes& levels, int sequence = 1)
{
    Bytes b = ArtHeader(0x5000, 18 + levels.size());
    b[12] = uint8_t(sequence);
    b[13] = 0;
    // The port-address is low byte first, but the length after it is high byte first.
    b[14] = uint8_t(portAddress & 0xFF);
    b[15] = uint8_t(portAddress >> 8);
    Put16(b, 16, unsigned(levels.size()));
    std::memcpy(&b[18], levels.data(), levels.size());
    return b;
}

inline Bytes ArtPollOf() { return ArtHeader(0x2000, 14); }

}  // namespace nettest

#endif
