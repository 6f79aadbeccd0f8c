// The show file: what the encoder writes the reader gives back, keyframes on
// their grid, and cut, damaged, hostile and newer files handled as the
// format says.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "show_fixture.h"
#include "show_wire.h"
#include "test_support.h"

using namespace showtest;

namespace {

// Builds 120 steps that alternate between the two universes, each certain to change its universe's
// look. In one universe the first slot always has the parity of i and the second the other parity,
// so the two never overwrite each other. The second level, 255 - i, runs from 255 down to 136, so
// it is never zero and never repeats. The round trip counts on this: a step that changed nothing
// would not be stored.
std::vector<Step> Chase()
{
    // Slots are taken modulo 24 because universe 1 is only 24 slots wide. The first level wraps as
    // a byte: at i = 37, 37 * 7 + 1 = 260 is stored as 4.
    std::vector<Step> steps;
    for (int i = 0; i < 120; ++i) {
        // 250 ms apart: 30 s, so keyframes at 0, 10 and 20 s.
        steps.push_back({int64_t(i) * 250 + (i % 3),
                         i % 2,
                         {{i % 24, uint8_t(i * 7 + 1)}, {(i + 5) % 24, uint8_t(255 - i)}}});
    }
    return steps;
}

// Drops the keyframes, which the encoder adds on its own, so that what is left can be matched one
// to one with the steps given to it.
std::vector<Seen> Changes(const std::vector<Seen>& seen)
{
    std::vector<Seen> out;
    for (const Seen& s : seen) {
        if (!s.keyframe)
            out.push_back(s);
    }
    return out;
}

}  // namespace

// Encodes the chase and reads it back, then compares it with looks built up here from the steps
// alone, so that the expected values owe nothing to the encoder or the reader.
TEST(ShowFormat, RoundTripGivesEveryChangeAtItsTimeWithKeyframesOnTheGrid)
{
    const ShowHeader h = TwoUniverses();
    const std::vector<Step> steps = Chase();
    ShowReader r;
    ASSERT_TRUE(r.OpenBytes(Encode(h, steps, 30500)).Ok()) << r.Result().text;
    ASSERT_EQ(r.Header().universes.size(), 2u);
    EXPECT_EQ(r.Header().startUnixMs, h.startUnixMs);
    EXPECT_EQ(r.Header().universes[0].Name(), "sacn:1");
    EXPECT_EQ(r.Header().universes[0].source, "0.0.0.0");
    EXPECT_EQ(r.Header().universes[1].Name(), "artnet:1.2.3");
    EXPECT_EQ(r.Header().universes[1].slots, 24);
    ReadStatus last;
    const std::vector<Seen> seen = ReadAll(r, &last);
    EXPECT_EQ(last, ReadStatus::End);
    // The end is the time given to Encode, not that of the last step, which is at 119 * 250 + 2 =
    // 29752 ms.
    EXPECT_EQ(r.EndMs(), 30500);

    // Both looks start dark and gather the steps as they come, because a step names two slots only
    // while the reader gives the whole look. They have 512 slots even for the 24-slot universe,
    // since whole vectors are compared below.
    std::vector<std::vector<uint8_t>> looks(2, std::vector<uint8_t>(512, 0));
    const std::vector<Seen> changes = Changes(seen);
    ASSERT_EQ(changes.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        for (auto [slot, level] : steps[i].slots)
            looks[size_t(steps[i].universe)][size_t(slot)] = level;
        EXPECT_EQ(changes[i].ms, steps[i].ms) << i;
        EXPECT_EQ(changes[i].universe, steps[i].universe) << i;
        EXPECT_EQ(changes[i].look, looks[size_t(steps[i].universe)]) << i;
    }
    // Only universe 0 is counted, so the other one's keyframes add no entries. The division gives
    // the grid interval and not the exact time, as steps carry 0 to 2 ms of jitter: the step
    // nearest 10 s is at 10001 ms.
    std::vector<int64_t> keyTimes;
    for (const Seen& s : seen) {
        if (s.keyframe && s.universe == 0)
            keyTimes.push_back(s.ms / kKeyframeMs);
    }
    EXPECT_EQ(keyTimes, (std::vector<int64_t>{0, 1, 2}));
}

// The step at 200 ms repeats the look and is not stored, and it does not move the time on either.
// The step at 50 ms is therefore raised to 100, the last stored time, and not to 200.
TEST(ShowFormat, SameLookTwiceStoresNothingAndTimesNeverGoBack)
{
    const ShowHeader h = TwoUniverses();
    ShowReader r;
    ASSERT_TRUE(
        r.OpenBytes(Encode(h, {{100, 0, {{0, 9}}}, {200, 0, {{0, 9}}}, {50, 0, {{1, 3}}}}, 300)).Ok());
    ReadStatus last;
    const std::vector<Seen> changes = Changes(ReadAll(r, &last));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].ms, 100);
    EXPECT_EQ(changes[1].ms, 100);  // 50 ms came after 100 ms: counted at 100
}

// Cuts the file at each byte in turn. Past the header, what can still be read must match the start
// of the full read; inside the header, opening must fail.
TEST(ShowFormat, EveryCutGivesAPrefixAndWhereTheLastWholeRecordEnded)
{
    const std::vector<uint8_t> whole = Encode(TwoUniverses(), Chase(), 30500);
    ShowReader full;
    ASSERT_TRUE(full.OpenBytes(whole).Ok());
    ReadStatus last;
    const std::vector<Seen> all = ReadAll(full, &last);
    // A reader that has been opened but not read from stands just behind the header, so its offset
    // tells where the first record begins.
    ShowReader probe;
    ASSERT_TRUE(probe.OpenBytes(whole).Ok());
    const uint64_t headerEnd = probe.Offset();
    for (size_t cut = headerEnd; cut < whole.size(); ++cut) {
        ShowReader r;
        ASSERT_TRUE(r.OpenBytes(std::vector<uint8_t>(whole.begin(), whole.begin() + long(cut))).Ok());
        const std::vector<Seen> seen = ReadAll(r, &last);
        // A cut exactly between two records must be reported too: without the end record the file
        // is not whole, even if its last record is.
        ASSERT_EQ(last, ReadStatus::Cut) << cut;
        // This has to stop the test before the loop below, which indexes the full list with
        // positions from the cut one.
        ASSERT_LE(seen.size(), all.size());
        for (size_t i = 0; i < seen.size(); ++i)
            ASSERT_EQ(seen[i].look, all[i].look) << cut << " " << i;
        // The reported place is the end of the last whole record, so it may lie before the cut but
        // not behind it.
        EXPECT_LE(r.CutAtByte(), cut);
        EXPECT_TRUE(r.Damages().empty()) << cut;
    }
    // With fewer than 8 bytes the file can't be told for a show at all. From 8 on it is known as
    // one, and the fault is a damaged header. The empty file, cut 0, belongs to the first kind.
    for (size_t cut = 0; cut < headerEnd; ++cut) {
        ShowReader r;
        const ShowResult res =
            r.OpenBytes(std::vector<uint8_t>(whole.begin(), whole.begin() + long(cut)));
        EXPECT_EQ(res.error, cut < 8 ? ShowError::NotAShow : ShowError::DamagedHeader) << cut;
    }
}

// Flips one bit in each byte behind the header in turn. Opening must still work, and reading must
// report the damage or a cut instead of failing.
TEST(ShowFormat, AFlippedByteIsSkippedToTheNextKeyframeAndNamed)
{
    const std::vector<Step> steps = Chase();
    const std::vector<uint8_t> whole = Encode(TwoUniverses(), steps, 30500);
    ShowReader full;
    ASSERT_TRUE(full.OpenBytes(whole).Ok());
    ReadStatus last;
    const std::vector<Seen> all = ReadAll(full, &last);
    ShowReader probe;
    ASSERT_TRUE(probe.OpenBytes(whole).Ok());
    for (size_t at = probe.Offset(); at < whole.size(); ++at) {
        std::vector<uint8_t> bad = whole;
        bad[at] ^= 0x10;
        ShowReader r;
        ASSERT_TRUE(r.OpenBytes(bad).Ok());
        const std::vector<Seen> seen = ReadAll(r, &last);
        ASSERT_NE(last, ReadStatus::Failed);
        // A length made longer at the very end looks like a cut, as it may be.
        ASSERT_TRUE(!r.Damages().empty() || last == ReadStatus::Cut) << at;
        // Damage is counted from where the bad record starts, so the first report may come before
        // the flipped byte but not after it.
        if (!r.Damages().empty()) {
            EXPECT_LE(r.Damages()[0].atByte, at);
        }
        // After the keyframes it resumed at, the looks are the file's own.
        if (last == ReadStatus::End) {
            // Changes are laid over the look before them. If the reader went on from a look that
            // lacked the damaged change, the last look would differ from that of the undamaged
            // file.
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().look, all.back().look) << at;
        }
    }
}

TEST(ShowFormat, NewerMajorRefusedWithBothVersionsNewerMinorReadForWhatItKnows)
{
    std::vector<uint8_t> bytes = Encode(TwoUniverses(), Chase(), 30500);
    std::vector<uint8_t> major = bytes;
    // Byte 8 is the major version, byte 9 the minor, and byte 10 the length of the header fields
    // that start at byte 11.
    major[8] = 2;
    ShowReader r;
    ShowResult res = r.OpenBytes(major);
    EXPECT_EQ(res.error, ShowError::NewerMajor);
    EXPECT_NE(res.text.find("2.0"), std::string::npos) << res.text;
    EXPECT_NE(res.text.find("1.x"), std::string::npos) << res.text;

    // A minor 1.7 with a field more in the header and an optional record.
    ShowReader probe;
    ASSERT_TRUE(probe.OpenBytes(bytes).Ok());
    const size_t headerEnd = size_t(probe.Offset());
    const uint64_t len = bytes[10];
    ASSERT_LT(len, 0x80u);  // a one-byte length in this header
    // The header is put together again in file order: the first 10 bytes, the new length, the old
    // fields, then three bytes that the reader has no field for. The old CRC is left out, as it no
    // longer fits.
    std::vector<uint8_t> minor(bytes.begin(), bytes.begin() + 10);
    minor[9] = 7;
    minor.push_back(uint8_t(len + 3));
    minor.insert(minor.end(), bytes.begin() + 11, bytes.begin() + 11 + long(len));
    minor.insert(minor.end(), {0xEE, 0xEE, 0xEE});
    std::vector<uint8_t> opt = {0x41, 2, 'h', 'i'};
    // Appends the lowest byte first: 0x11223344 becomes 44 33 22 11.
    auto put32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v.push_back(uint8_t(x >> (8 * i)));
    };
    // The header's CRC covers everything from the first byte of the file, so it must be taken when
    // the added bytes are in and before anything else is appended. The record's CRC covers that
    // record alone.
    put32(minor, Crc32(minor.data(), minor.size()));
    put32(opt, Crc32(opt.data(), opt.size()));
    minor.insert(minor.end(), opt.begin(), opt.end());
    minor.insert(minor.end(), bytes.begin() + long(headerEnd), bytes.end());
    ShowReader m;
    ASSERT_TRUE(m.OpenBytes(minor).Ok()) << m.Result().text;
    EXPECT_EQ(m.Header().minor, 7);
    ShowReader original;
    ASSERT_TRUE(original.OpenBytes(bytes).Ok());
    // Two variables, because both reads happen inside one comparison, in an order that is not
    // fixed. With one, the check below could see the other file's status.
    ReadStatus last, last2;
    // Equal counts show that the optional record is passed over without being handed out as a
    // look.
    EXPECT_EQ(ReadAll(m, &last).size(), ReadAll(original, &last2).size());
    EXPECT_EQ(last, ReadStatus::End);
    EXPECT_TRUE(m.Damages().empty());
}

// Spoils one header byte at a time in an otherwise good file and expects the matching error.
TEST(ShowFormat, HeaderFaultsAreNamed)
{
    const std::vector<uint8_t> bytes = Encode(TwoUniverses(), {}, 0);
    ShowReader probe;
    ASSERT_TRUE(probe.OpenBytes(bytes).Ok());
    const size_t headerEnd = size_t(probe.Offset());
    struct Case {
        size_t at;
        uint8_t flip;
        ShowError error;
    };
    // Each flip is XORed in, so major version 1 with 0x01 becomes 0, which counts as damage and
    // not as a newer version.
    const Case cases[] = {
        {0, 0x01, ShowError::NotAShow},
        {8, 0x01, ShowError::DamagedHeader},  // version 0
        {10, 0x80, ShowError::DamagedHeader},  // a length beyond the file
        {12, 0x04, ShowError::DamagedHeader},  // the CRC
        {headerEnd - 1, 0x01, ShowError::DamagedHeader},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = bytes;
        bad[c.at] ^= c.flip;
        ShowReader r;
        EXPECT_EQ(r.OpenBytes(bad).error, c.error) << c.at << " " << r.Result().text;
    }
}

TEST(ShowFormat, EncoderRefusesWhatTheFormatCannotHold)
{
    ShowEncoder enc;
    ShowHeader h = TwoUniverses();
    h.universes[0].source = std::string("a\nb");
    EXPECT_EQ(enc.Begin(h).error, ShowError::BadArgument);
    h = TwoUniverses();
    h.universes[1].slots = 513;
    EXPECT_EQ(enc.Begin(h).error, ShowError::BadArgument);
    h.universes.assign(65, ShowUniverse());
    EXPECT_EQ(enc.Begin(h).error, ShowError::BadArgument);
    // The same encoder is used again on purpose: a refused Begin must not keep a later good one
    // from working.
    ASSERT_TRUE(enc.Begin(TwoUniverses()).Ok());
    uint8_t levels[512] = {};
    EXPECT_EQ(enc.Take(2, 0, levels, 1).error, ShowError::BadArgument);
    EXPECT_EQ(enc.Take(1, 0, levels, 25).error, ShowError::BadArgument);
}

// A name that parses must print back as the same text. That is why a leading zero is refused:
// "sacn:01" would come back as "sacn:1".
TEST(ShowUniverseName, NamesParseBack)
{
    const std::pair<const char*, bool> cases[] = {
        {"sacn:1", true},
        {"sacn:63999", true},
        {"sacn:64000", false},
        {"sacn:01", false},
        {"dmxin:1", true},
        {"artnet:0.0.0", true},
        {"artnet:127.15.15", true},
        {"artnet:128.0.0", false},
        {"artnet:1.2", false},
        {"sacn:", false},
        {"x:1", false},
    };
    for (auto [text, ok] : cases) {
        SourceKind kind;
        int number = -1;
        ASSERT_EQ(ParseUniverseName(text, &kind, &number), ok) << text;
        // Refused names stop here, as kind has no value of its own before a parse succeeds.
        if (ok) {
            ShowUniverse u;
            u.kind = kind;
            u.number = number;
            EXPECT_EQ(u.Name(), text);
        }
    }
}
