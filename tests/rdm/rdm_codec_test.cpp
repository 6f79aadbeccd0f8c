// The codec against frames written out by hand from the RDM frame layout.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <enttec/rdm/rdm_codec.h>
#include <enttec/rdm/rdm_values.h>

using namespace enttec::rdm;

namespace {

using Bytes = std::vector<uint8_t>;

// The first part of a UID is 16 bits and the second 32, sent high byte first, so this one goes out
// as 7F F0 00 00 00 01. The bytes of kDevice all differ, so a swapped or misplaced byte shows up
// in the comparisons.
const Uid kController{0x7FF0, 0x00000001};
const Uid kDevice{0x1234, 0x56789ABC};

// GET DMX_START_ADDRESS from the controller to the device, transaction 5.
const Bytes kGetRequest = {0xCC, 0x01, 0x18,  // start, sub-start, length 24
                           0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC,  // destination
                           0x7F, 0xF0, 0x00, 0x00, 0x00, 0x01,  // source
                           0x05, 0x01, 0x00, 0x00, 0x00,  // transaction, port 1, count, sub-device
                           0x20, 0x00, 0xF0, 0x00,  // GET, PID, PDL 0
                           0x05, 0xD5};  // checksum

// Its ACK: start address 101 (0x0065).
const Bytes kAckResponse = {0xCC, 0x01, 0x1A, 0x7F, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x12,
                            0x34, 0x56, 0x78, 0x9A, 0xBC, 0x05, 0x00, 0x00, 0x00, 0x00,
                            0x21, 0x00, 0xF0, 0x02, 0x00, 0x65, 0x06, 0x3E};

// The same request as kGetRequest, in struct form. The sub-device and the data are left at their
// defaults, which must encode as zeros to match the bytes. It also serves as the question that
// DecodeResponse holds each answer against: UIDs swapped, same transaction, same PID.
Frame GetRequestFrame()
{
    Frame f;
    f.destination = kDevice;
    f.source = kController;
    f.transaction = 5;
    // One byte with two uses: the port in a request, the response type in an answer. It is byte 16
    // of the frame, 0x01 in kGetRequest and 0x00 (ACK) in kAckResponse.
    f.portOrType = 1;
    f.commandClass = CommandClass::Get;
    f.pid = kPidDmxStartAddress;
    return f;
}

// Recomputes the checksum in place after a test has changed a frame: the 16-bit sum of everything
// before the last two bytes, stored high byte first. For kAckResponse the 26 bytes add up to 1598,
// or 0x063E. The vector must already end in two bytes kept for the checksum, since whatever stands
// there is overwritten.
void Rechecksum(Bytes* b)
{
    uint32_t sum = 0;
    // Written as i + 2 < size rather than i < size - 2, because the size is unsigned and the
    // subtraction would wrap for a vector shorter than two bytes.
    for (size_t i = 0; i + 2 < b->size(); ++i)
        sum += (*b)[i];
    (*b)[b->size() - 2] = uint8_t(sum >> 8);
    (*b)[b->size() - 1] = uint8_t(sum);
}

TEST(RdmCodec, BuildsTheRequestByteForByte)
{
    uint8_t out[kMaxFrame];
    const size_t n = EncodeFrame(GetRequestFrame(), out, sizeof out);
    // Building the vector from n bytes checks the returned length too: a count other than 26 makes
    // the vectors unequal.
    EXPECT_EQ(Bytes(out, out + n), kGetRequest);
    // Too small a buffer, too much data: nothing.
    EXPECT_EQ(EncodeFrame(GetRequestFrame(), out, kGetRequest.size() - 1), 0u);
    Frame big = GetRequestFrame();
    uint8_t data[kMaxData + 1] = {};
    big.data = data;
    big.dataLength = kMaxData + 1;
    EXPECT_EQ(EncodeFrame(big, out, sizeof out), 0u);
    // The largest data that still fits. The length byte counts the 24 header bytes and the data
    // but not the checksum, so 24 + 231 gives 255, the most one byte can hold, and the whole frame
    // is 257 bytes.
    big.dataLength = kMaxData;
    EXPECT_EQ(EncodeFrame(big, out, sizeof out), size_t(kMaxFrame));
    EXPECT_EQ(out[2], 255);
}

TEST(RdmCodec, TakesTheGoodResponse)
{
    const Decoded d = DecodeResponse(GetRequestFrame(), kAckResponse.data(), kAckResponse.size());
    // An ASSERT, since the fields below mean nothing if the frame was refused. The same goes for
    // the data length, which must be 2 before data[0] and data[1] are read.
    ASSERT_EQ(d.fault, Fault::None);
    EXPECT_EQ(d.frame.source, kDevice);
    EXPECT_EQ(d.frame.destination, kController);
    EXPECT_EQ(d.frame.Type(), ResponseType::Ack);
    EXPECT_EQ(d.frame.commandClass, CommandClass::GetResponse);
    ASSERT_EQ(d.frame.dataLength, 2);
    // Parameter data is big-endian: 0x00 << 8 | 0x65 is 101.
    EXPECT_EQ(d.frame.data[0] << 8 | d.frame.data[1], 101);
}

// One way to spoil a good answer, and the fault it must be reported as.
struct FieldCase {
    const char* name;
    std::function<void(Bytes*)> change;
    // True when the checksum is to be made right again after the change, so that the altered field
    // is the only thing wrong and cannot be reported as a checksum fault. False where the checksum
    // itself is the subject or where the change alters the size of the frame.
    bool rechecksum;
    Fault fault;
};

TEST(RdmCodec, EachWrongFieldIsThatFault)
{
    // Indexes are offsets into kAckResponse: 2 length, 3 to 8 destination, 9 to 14 source, 15
    // transaction, 16 response type, 18 and 19 sub-device, 20 command class, 21 and 22 PID, 23
    // PDL, 24 on data. Length 0x1B would also call for 29 bytes where 28 are there, yet the
    // expected fault is Length, because 27 does not equal 24 plus the PDL of 2. Short is for
    // frames whose end is missing.
    const FieldCase cases[] = {
        {"checksum", [](Bytes* b) { b->back() ^= 1; }, false, Fault::Checksum},
        {"a data byte, checksum kept", [](Bytes* b) { (*b)[25] = 0x66; }, false, Fault::Checksum},
        {"start code", [](Bytes* b) { (*b)[0] = 0x00; }, true, Fault::StartCode},
        {"sub-start code", [](Bytes* b) { (*b)[1] = 0x02; }, true, Fault::SubStartCode},
        {"length one more", [](Bytes* b) { (*b)[2] = 0x1B; }, true, Fault::Length},
        {"length below 24", [](Bytes* b) { (*b)[2] = 0x17; }, true, Fault::Length},
        {"PDL against length", [](Bytes* b) { (*b)[23] = 0x01; }, true, Fault::Length},
        {"a byte after the checksum", [](Bytes* b) { b->push_back(0); }, false, Fault::Length},
        {"cut before the checksum", [](Bytes* b) { b->resize(b->size() - 2); }, false, Fault::Short},
        {"cut to the header", [](Bytes* b) { b->resize(20); }, false, Fault::Short},
        {"destination", [](Bytes* b) { (*b)[8] = 0x02; }, true, Fault::Destination},
        {"source", [](Bytes* b) { (*b)[14] = 0xBD; }, true, Fault::Source},
        {"transaction", [](Bytes* b) { (*b)[15] = 0x06; }, true, Fault::Transaction},
        {"command class SET_RESPONSE", [](Bytes* b) { (*b)[20] = 0x31; }, true, Fault::CommandClass},
        {"command class GET (a request)", [](Bytes* b) { (*b)[20] = 0x20; }, true, Fault::CommandClass},
        {"response type 4", [](Bytes* b) { (*b)[16] = 0x04; }, true, Fault::ResponseType},
        {"PID", [](Bytes* b) { (*b)[22] = 0xE0; }, true, Fault::Pid},
        {"sub-device", [](Bytes* b) { (*b)[19] = 0x01; }, true, Fault::SubDevice},
    };
    for (const FieldCase& c : cases) {
        // A fresh copy for each case, so that changes don't add up.
        Bytes b = kAckResponse;
        c.change(&b);
        if (c.rechecksum)
            Rechecksum(&b);
        const Decoded d = DecodeResponse(GetRequestFrame(), b.data(), b.size());
        EXPECT_EQ(d.fault, c.fault) << c.name << ": " << FaultText(d.fault);
    }
}

TEST(RdmCodec, ResponseTypesAndTheirDataLength)
{
    // Each row is a response type, the data sent with it and the expected verdict. ACK_TIMER and
    // NACK_REASON carry exactly one 16-bit value, so one or three bytes are refused even though
    // the frame around them is well formed.
    struct Case {
        uint8_t type;
        Bytes data;
        Fault fault;
    } cases[] = {
        {0x01, {0x00, 0x0A}, Fault::None},  // ACK_TIMER, 1 s
        {0x01, {0x0A}, Fault::DataLength},
        {0x02, {0x00, 0x06}, Fault::None},  // NACK data out of range
        {0x02, {0x00, 0x06, 0x00}, Fault::DataLength},
        {0x03, {0x00, 0x65}, Fault::None},  // ACK_OVERFLOW: any data
    };
    for (const Case& c : cases) {
        // Keeps the 24 header bytes of the good answer and builds the rest anew. PDL and length
        // must both follow the data, or the result would be a Length fault instead: two data bytes
        // give PDL 2, length 26 and a frame of 28 bytes.
        Bytes b(kAckResponse.begin(), kAckResponse.begin() + 24);
        b[16] = c.type;
        b[23] = uint8_t(c.data.size());
        b[2] = uint8_t(24 + c.data.size());
        b.insert(b.end(), c.data.begin(), c.data.end());
        // Makes room for the checksum. Without it Rechecksum would overwrite the last two data
        // bytes.
        b.resize(b.size() + 2);
        Rechecksum(&b);
        const Decoded d = DecodeResponse(GetRequestFrame(), b.data(), b.size());
        // The cast makes the type print as a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(d.fault, c.fault) << int(c.type) << " with " << c.data.size() << " bytes";
        if (d.fault == Fault::None) {
            EXPECT_EQ(uint8_t(d.frame.Type()), c.type);
        }
    }
}

TEST(RdmCodec, QueuedMessageAnswerCarriesItsOwnPid)
{
    // QUEUED_MESSAGE asks for whatever the responder has waiting, so the answer bears the PID of
    // that message and may be a GET_RESPONSE or a SET_RESPONSE. Both count as faults for an
    // ordinary GET, as EachWrongFieldIsThatFault shows. The exception goes no further: 0x11, a
    // discovery response, is still refused.
    Frame q = GetRequestFrame();
    q.pid = kPidQueuedMessage;
    const Decoded d = DecodeResponse(q, kAckResponse.data(), kAckResponse.size());
    EXPECT_EQ(d.fault, Fault::None);
    EXPECT_EQ(d.frame.pid, kPidDmxStartAddress);
    Bytes set = kAckResponse;
    set[20] = 0x31;
    Rechecksum(&set);
    EXPECT_EQ(DecodeResponse(q, set.data(), set.size()).fault, Fault::None);
    set[20] = 0x11;
    Rechecksum(&set);
    EXPECT_EQ(DecodeResponse(q, set.data(), set.size()).fault, Fault::CommandClass);
}

// One responder's answer to DISC_UNIQUE_BRANCH, written out: 7 preamble bytes,
// separator, 1234:56789ABC doubled, its checksum 0x0864 doubled.
const Bytes kDiscAnswer = {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xAA, 0xBA, 0x57, 0xBE, 0x75,
                           0xFE, 0x57, 0xFA, 0x7D, 0xBA, 0xDF, 0xBE, 0xFD, 0xAA, 0x5D, 0xEE, 0x75};

TEST(RdmCodec, DiscoveryAnswerByteForByte)
{
    // Each byte is sent twice, once OR 0xAA and once OR 0x55, and the receiver ANDs the pair: 0x12
    // becomes 0xBA 0x57, and 0xBA & 0x57 is 0x12 again. The checksum is taken over the 12 encoded
    // UID bytes, not over the plain UID. The whole is 7 + 1 + 12 + 4 = 24 bytes.
    uint8_t out[kDiscoveryAnswerMax];
    const size_t n = EncodeDiscoveryAnswer(kDevice, 7, out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), kDiscAnswer);
    // More than seven preamble bytes, or a buffer one byte short of the 24 needed, yields 0.
    EXPECT_EQ(EncodeDiscoveryAnswer(kDevice, 8, out, sizeof out), 0u);
    EXPECT_EQ(EncodeDiscoveryAnswer(kDevice, 7, out, 23), 0u);

    // Preamble bytes can get lost on the way, so any count from 0 to 7 must decode to the same
    // UID. With pre = 0 the data starts right at the separator 0xAA.
    for (int pre = 0; pre <= 7; ++pre) {
        Bytes b(kDiscAnswer.begin() + (7 - pre), kDiscAnswer.end());
        const DiscoveryDecoded d = DecodeDiscoveryAnswer(b.data(), b.size());
        EXPECT_EQ(d.outcome, DiscoveryOutcome::Answer) << pre;
        EXPECT_EQ(d.uid, kDevice);
    }
}

TEST(RdmCodec, BrokenDiscoveryAnswersAreCollisions)
{
    // Responders answering at once garble each other's bytes, so anything received that does not
    // decode cleanly counts as a collision. Setting byte 8 to 0x10 drops bits that the OR with
    // 0xAA always sets, which no lone responder would send.
    struct Case {
        const char* name;
        std::function<void(Bytes*)> change;
    } cases[] = {
        {"checksum byte", [](Bytes* b) { (*b)[21] = 0xAA; }},
        {"a UID byte", [](Bytes* b) { (*b)[9] = 0x55; }},
        {"forced bits missing", [](Bytes* b) { (*b)[8] = 0x10; }},
        {"no separator", [](Bytes* b) { (*b)[7] = 0xFE; }},
        {"eight preamble bytes", [](Bytes* b) { b->insert(b->begin(), 0xFE); }},
        {"cut", [](Bytes* b) { b->pop_back(); }},
        {"one byte more", [](Bytes* b) { b->push_back(0xAA); }},
        {"only the preamble", [](Bytes* b) { b->resize(5); }},
    };
    for (const Case& c : cases) {
        Bytes b = kDiscAnswer;
        c.change(&b);
        EXPECT_EQ(DecodeDiscoveryAnswer(b.data(), b.size()).outcome, DiscoveryOutcome::Collision)
            << c.name;
    }
    // No bytes at all is a different outcome from broken bytes: nobody answered, as opposed to
    // several answering together.
    EXPECT_EQ(DecodeDiscoveryAnswer(nullptr, 0).outcome, DiscoveryOutcome::Silence);
}

TEST(RdmCodec, UidText)
{
    // Four digits, the colon, eight digits and the terminating zero.
    char text[14];
    FormatUid(Uid{0x7FF0, 0x0000ABCD}, text);
    EXPECT_STREQ(text, "7FF0:0000ABCD");
    // Digits may be in either case, but the form is fixed at 13 characters. The rows with a dash,
    // with a G and with a leading space have the right length, so they fail on their characters
    // alone. Value() puts the 16-bit part above the 32-bit part in a 48-bit number.
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"7FF0:0000ABCD", true, 0x7FF00000ABCDull},
        {"7ff0:0000abcd", true, 0x7FF00000ABCDull},
        {"FFFF:FFFFFFFF", true, 0xFFFFFFFFFFFFull},
        {"7FF0-0000ABCD", false, 0},
        {"7FF0:000ABCD", false, 0},
        {"7FF0:0000ABCDE", false, 0},
        {"7FG0:0000ABCD", false, 0},
        {" 7FF0:0000ABC", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const auto uid = ParseUid(c.text);
        EXPECT_EQ(uid.has_value(), c.ok) << c.text;
        // The value is compared only where one was expected and is present; a wrong verdict has
        // already been reported by the line before.
        if (uid && c.ok) {
            EXPECT_EQ(uid->Value(), c.value) << c.text;
        }
    }
}

TEST(RdmCodec, DeviceInfoLayout)
{
    // Multi-byte fields are big-endian and unpadded: 2 + 2 + 2 + 4 + 2 + 1 + 1 + 2 + 2 + 1 = 19
    // bytes. The footprint 00 10 is 16 and the start address 00 65 is 101.
    const Bytes raw = {0x01, 0x00, 0x12, 0x34, 0x01, 0x01, 0x00, 0x00, 0x00, 0x07,
                       0x00, 0x10, 0x02, 0x03, 0x00, 0x65, 0x00, 0x00, 0x01};
    const auto info = DecodeDeviceInfo(raw.data(), int(raw.size()));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->protocolVersion, 0x0100);
    EXPECT_EQ(info->modelId, 0x1234);
    EXPECT_EQ(info->category, 0x0101);
    EXPECT_EQ(info->softwareVersion, 7u);
    EXPECT_EQ(info->footprint, 16);
    EXPECT_EQ(info->personality, 2);
    EXPECT_EQ(info->personalityCount, 3);
    EXPECT_EQ(info->startAddress, 101);
    EXPECT_EQ(info->subDevices, 0);
    EXPECT_EQ(info->sensors, 1);
    // Encoding the decoded struct must give back the same bytes, so the two functions cannot drift
    // apart in their layout.
    uint8_t back[kDeviceInfoSize];
    EncodeDeviceInfo(*info, back);
    EXPECT_EQ(Bytes(back, back + kDeviceInfoSize), raw);
    // The size must be exactly 19; one less or one more gives no result.
    EXPECT_FALSE(DecodeDeviceInfo(raw.data(), 18));
    EXPECT_FALSE(DecodeDeviceInfo(raw.data(), 20));
}

TEST(RdmCodec, NamesAndReasons)
{
    // Lookup by name ignores case but wants the whole name: a name cut short or with a letter
    // added finds nothing.
    EXPECT_EQ(PidByName("dmx_start_address"), kPidDmxStartAddress);
    EXPECT_EQ(PidByName("Device_Info"), kPidDeviceInfo);
    EXPECT_FALSE(PidByName("DEVICE_INF"));
    EXPECT_FALSE(PidByName("DEVICE_INFOS"));
    EXPECT_STREQ(PidName(kPidIdentifyDevice), "IDENTIFY_DEVICE");
    EXPECT_EQ(PidName(0x8000), nullptr);
    EXPECT_STREQ(NackReasonText(0x0000), "unknown PID");
    EXPECT_STREQ(NackReasonText(0x0006), "data out of range");
    EXPECT_STREQ(NackReasonText(0x000A), "proxy buffer full");
    EXPECT_EQ(NackReasonText(0x000B), nullptr);
    EXPECT_STREQ(ProductCategoryName(0x0101), "FIXTURE_FIXED");
    EXPECT_STREQ(ProductCategoryName(0x7FFF), "OTHER");
    EXPECT_EQ(ProductCategoryName(0x1234), nullptr);
    // The table in increasing order, each name found again by PidByName.
    size_t n = 0;
    const PidInfo* table = PidTable(&n);
    // Keeps the loop from passing without having checked a table that is empty or nearly so.
    ASSERT_GT(n, 10u);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(PidByName(table[i].name), table[i].pid) << table[i].name;
        // Compares addresses: FindPid must return the entry in the table itself, not a copy or
        // another entry.
        EXPECT_EQ(FindPid(table[i].pid), &table[i]);
        if (i > 0) {
            // Strictly less, so a PID listed twice fails as well.
            EXPECT_LT(table[i - 1].pid, table[i].pid) << table[i].name;
        }
    }
    EXPECT_EQ(FindPid(0x8000), nullptr);
}

// A parameter's data decoded for display, by its kind in the table.
TEST(RdmValues, DecodeByKind)
{
    const Bytes label = {'S', 't', 'a', 'g', 'e', 0, 0};
    auto v = DecodeValue(kPidDeviceLabel, label.data(), int(label.size()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, ValueKind::Text);
    EXPECT_EQ(v->text, "Stage") << "padding zeros are no text";
    const Bytes pids = {0x00, 0x80, 0x10, 0x00};
    // A list of 16-bit PIDs, high byte first, so 00 80 10 00 reads as 0x0080 and 0x1000. Three
    // bytes would leave half a PID, and the whole list is refused rather than shortened.
    v = DecodeValue(kPidSupportedParameters, pids.data(), 4);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->pids, (std::vector<uint16_t>{0x0080, 0x1000}));
    EXPECT_FALSE(DecodeValue(kPidSupportedParameters, pids.data(), 3)) << "an odd length";
    const Bytes personality = {2, 3};
    // A GET answer holds the current personality and the number of them. A SET carries only the
    // new one, so a single byte does not decode here.
    v = DecodeValue(kPidDmxPersonality, personality.data(), 2);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->current, 2);
    EXPECT_EQ(v->count, 3);
    EXPECT_FALSE(DecodeValue(kPidDmxPersonality, personality.data(), 1)) << "a SET's one byte";
    const Bytes address = {0x01, 0xFF};
    v = DecodeValue(kPidDmxStartAddress, address.data(), 2);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->address, 511);
    const Bytes on = {1};
    v = DecodeValue(kPidIdentifyDevice, on.data(), 1);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->on);
    // One byte of personality, two of footprint (0x0010 is 16), then the text up to the end of the
    // data, with no terminating zero needed.
    const Bytes described = {2, 0x00, 0x10, '1', '6', ' ', 'c', 'h'};
    v = DecodeValue(kPidDmxPersonalityDescription, described.data(), int(described.size()));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->description.personality, 2);
    EXPECT_EQ(v->description.footprint, 16);
    EXPECT_EQ(v->description.description, "16 ch");
    EXPECT_FALSE(DecodeValue(kPidQueuedMessage, on.data(), 1)) << "no value of its own";
    EXPECT_FALSE(DecodeValue(0x8000, on.data(), 1)) << "outside the table";
}

// A SET's data from words.
TEST(RdmValues, SetDataFromWords)
{
    // Start addresses are taken in decimal only, while raw bytes may also be written in hex, hence
    // the different fate of "0x10" in the two places. Label words are joined with one space, and
    // no words at all make an empty label, which is valid.
    struct Case {
        uint16_t pid;
        std::vector<std::string> words;
        Bytes data;  // when taken
        const char* problem;  // else a part of what is wrong
    } cases[] = {
        {kPidDmxStartAddress, {"512"}, {0x02, 0x00}, nullptr},
        {kPidDmxStartAddress, {"0"}, {}, "1 to 512"},
        {kPidDmxStartAddress, {"0x10"}, {}, "1 to 512"},
        {kPidDmxStartAddress, {"1", "2"}, {}, "one start address"},
        {kPidDmxPersonality, {"3"}, {3}, nullptr},
        {kPidDmxPersonality, {"256"}, {}, "1 to 255"},
        {kPidIdentifyDevice, {"ON"}, {1}, nullptr},
        {kPidIdentifyDevice, {"Off"}, {0}, nullptr},
        {kPidIdentifyDevice, {"1"}, {}, "on or off"},
        {kPidDeviceLabel,
         {"Stage", "left"},
         {'S', 't', 'a', 'g', 'e', ' ', 'l', 'e', 'f', 't'},
         nullptr},
        {kPidDeviceLabel, {}, {}, nullptr},
        {kPidDeviceLabel, {std::string(33, 'x')}, {}, "at most 32 bytes"},
        // Not settable in the table, or outside it: bytes.
        {kPidDeviceInfo, {"1", "0x10", "255"}, {1, 0x10, 255}, nullptr},
        {0x8000, {"256"}, {}, "'256' is no byte"},
        {0x8000, {"-1"}, {}, "is no byte"},
        {0x8000, std::vector<std::string>(232, "0"), {}, "at most 231 bytes"},
    };
    for (const Case& c : cases) {
        // Starts with a stray byte to show that EncodeSetData replaces the content instead of
        // appending to it, and leaves the vector empty when it reports a problem.
        Bytes out = {0xEE};
        const std::string problem = EncodeSetData(c.pid, c.words, &out);
        if (c.problem) {
            // Looks for a part of the message only, so the wording around it may change. An empty
            // message means the words were taken.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.pid << ": " << problem;
            EXPECT_TRUE(out.empty());
        } else {
            EXPECT_EQ(problem, "") << c.pid;
            EXPECT_EQ(out, c.data) << c.pid;
        }
    }
}

}  // namespace
