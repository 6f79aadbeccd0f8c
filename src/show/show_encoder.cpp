/*
 * Turns universe levels into the bytes of a show, gathered in out_. Begin checks and writes the
 * header and clears one held look per universe; without it Tick and End return at once and Take is
 * refused. Take compares new levels with the held look and writes the differences, after Tick has
 * put in any keyframes that are due; End closes the stream with its time. Record frames each
 * keyframe, change and end body, and lastMs_ is the time from which the next change is measured.
 * The parsing helpers turn typed universe names into a kind and number.
 */
#include <enttec/show/show_file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "show_wire.h"

namespace enttec {
namespace show {

const char* SourceKindName(SourceKind kind)
{
    switch (kind) {
    case SourceKind::DmxIn: return "dmxin";
    case SourceKind::Sacn: return "sacn";
    case SourceKind::ArtNet: return "artnet";
    }
    return "?";
}

std::string ShowUniverse::Name() const
{
    // A given name wins; otherwise one is built from the number. Art-Net's 291 is 0x123 and reads
    // "artnet:1.2.3", while sACN's 7 reads "sacn:7".
    if (!name.empty())
        return name;
    if (kind == SourceKind::ArtNet) {
        char text[32];
        std::snprintf(text, sizeof text, "artnet:%d.%d.%d", (number >> 8) & 0x7F, (number >> 4) & 0xF,
                      number & 0xF);
        return text;
    }
    return std::string(SourceKindName(kind)) + ":" + std::to_string(number);
}

namespace {

// A decimal number of 1..5 digits, no sign or leading zero, at most max.
bool ParseSmall(const std::string& t, int max, int* out)
{
    // At most five digits keep v under 100000, so the sum below cannot overflow before it is
    // compared with max. Refusing "07" but not "0" leaves each number one spelling.
    if (t.empty() || t.size() > 5 || (t.size() > 1 && t[0] == '0'))
        return false;
    int v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

bool ParseArtnet(const std::string& t, int* number)
{
    // A missing first dot makes b npos as well, so one test covers both. A third dot falls into
    // the last part, where ParseSmall refuses it as a non-digit. "1.2.3" gives 1 << 8 | 2 << 4 | 3
    // = 291.
    const size_t a = t.find('.');
    const size_t b = a == std::string::npos ? a : t.find('.', a + 1);
    if (b == std::string::npos)
        return false;
    int net = 0, sub = 0, uni = 0;
    if (!ParseSmall(t.substr(0, a), 127, &net) || !ParseSmall(t.substr(a + 1, b - a - 1), 15, &sub) ||
        !ParseSmall(t.substr(b + 1), 15, &uni))
        return false;
    *number = net << 8 | sub << 4 | uni;
    return true;
}

bool UniverseOk(const ShowUniverse& u)
{
    // The Art-Net limit equals the largest name ParseArtnet takes: 127.15.15 is 32767. Zero is a
    // valid number there, but not for the other kinds.
    const int max = u.kind == SourceKind::Sacn ? 63999 : u.kind == SourceKind::ArtNet ? 32767 : 64;
    const int min = u.kind == SourceKind::ArtNet ? 0 : 1;
    if (u.number < min || u.number > max || u.slots < 1 || u.slots > kMaxSlots)
        return false;
    for (const std::string* s : {&u.name, &u.source}) {
        if (s->size() > size_t(kMaxNameBytes))
            return false;
        // Read as unsigned, the bytes of UTF-8 text from 0x80 up pass; as signed chars they could
        // be negative and fail the first test.
        for (unsigned char c : *s) {
            if (c < 0x20 || c == 0x7F)
                return false;
        }
    }
    return true;
}

void PutText(std::vector<uint8_t>& out, const std::string& s)
{
    PutVarint(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

bool ParseUniverseName(const std::string& text, SourceKind* kind, int* number)
{
    // The outputs may be partly written when this returns false: the kind is stored before the
    // number is parsed, so use neither after a failure.
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    const std::string k = text.substr(0, colon), rest = text.substr(colon + 1);
    if (k == "artnet") {
        *kind = SourceKind::ArtNet;
        return ParseArtnet(rest, number);
    }
    if (k != "sacn" && k != "dmxin")
        return false;
    *kind = k == "sacn" ? SourceKind::Sacn : SourceKind::DmxIn;
    // ParseSmall accepts "0", hence the separate lower bound.
    return ParseSmall(rest, k == "sacn" ? 63999 : 64, number) && *number >= 1;
}

const char* ShowErrorName(ShowError e)
{
    switch (e) {
    case ShowError::Ok: return "ok";
    case ShowError::BadArgument: return "bad argument";
    case ShowError::Exists: return "exists";
    case ShowError::OpenFailed: return "open failed";
    case ShowError::WriteFailed: return "write failed";
    case ShowError::ReadFailed: return "read failed";
    case ShowError::NotAShow: return "not a show file";
    case ShowError::NewerMajor: return "newer major version";
    case ShowError::DamagedHeader: return "damaged header";
    }
    return "?";
}

ShowResult ShowEncoder::Begin(const ShowHeader& header)
{
    if (header.universes.empty() || header.universes.size() > size_t(kMaxUniverses) ||
        header.startUnixMs < 0)
        return {ShowError::BadArgument, 0, "a show holds 1 to 64 universes"};
    // The universes are checked before any member changes, so a refused header leaves the encoder
    // as it was.
    for (const ShowUniverse& u : header.universes) {
        if (!UniverseOk(u))
            return {ShowError::BadArgument, 0, "universe " + u.Name() + " is out of range"};
    }
    header_ = header;
    header_.major = kShowMajor;
    header_.minor = kShowMinor;
    looks_.assign(header.universes.size() * kMaxSlots, 0);
    body_.clear();
    // ShowReader::ReadHeader and GetUniverse read these fields back in this same order; change
    // both sides together. Name() stores the built name where none was given.
    PutVarint(body_, uint64_t(header.startUnixMs));
    PutVarint(body_, header.universes.size());
    for (const ShowUniverse& u : header_.universes) {
        body_.push_back(uint8_t(u.kind));
        PutVarint(body_, uint64_t(u.number));
        PutVarint(body_, uint64_t(u.slots));
        PutText(body_, u.Name());
        PutText(body_, u.source);
    }
    out_.assign(kMagic, kMagic + sizeof kMagic);
    out_.push_back(uint8_t(kShowMajor));
    out_.push_back(uint8_t(kShowMinor));
    PutVarint(out_, body_.size());
    out_.insert(out_.end(), body_.begin(), body_.end());
    // The checksum covers everything before it, the magic and version included.
    PutU32(out_, Crc32(out_.data(), out_.size()));
    lastMs_ = 0;
    // Zero makes the first Tick or Take write a keyframe for every universe, so changes have a
    // base to build on.
    nextKeyMs_ = 0;
    changes_ = 0;
    begun_ = true;
    return {};
}

void ShowEncoder::Record(uint8_t tag, const std::vector<uint8_t>& body, bool sync)
{
    if (sync)
        out_.insert(out_.end(), kSync, kSync + sizeof kSync);
    // Taken after the sync bytes: the CRC runs from the tag to the end of the body and leaves the
    // sync out, as the reader expects.
    const size_t at = out_.size();
    out_.push_back(tag);
    PutVarint(out_, body.size());
    out_.insert(out_.end(), body.begin(), body.end());
    PutU32(out_, Crc32(out_.data() + at, out_.size() - at));
}

void ShowEncoder::Keyframes(int64_t timeMs)
{
    // Keyframes hold an absolute time and are encoded against no earlier look, so a reader can
    // pick up at one after damage. They are also the records that carry the sync bytes.
    for (size_t u = 0; u < header_.universes.size(); ++u) {
        body_.clear();
        PutVarint(body_, uint64_t(timeMs));
        PutVarint(body_, u);
        PutRuns(body_, &looks_[u * kMaxSlots], nullptr, header_.universes[u].slots);
        Record(kTagKeyframe, body_, true);
    }
    lastMs_ = timeMs;
    // On the grid from the start, so that a late tick does not move them all.
    nextKeyMs_ = (timeMs / kKeyframeMs + 1) * kKeyframeMs;
}

void ShowEncoder::Tick(int64_t timeMs)
{
    if (!begun_)
        return;
    // Time does not run backwards in the file: an early stamp is raised to that of the last
    // record, a late one is held at kMaxTimeMs.
    timeMs = timeMs < lastMs_ ? lastMs_ : timeMs > kMaxTimeMs ? kMaxTimeMs : timeMs;
    if (timeMs >= nextKeyMs_)
        Keyframes(timeMs);
}

ShowResult ShowEncoder::Take(int u, int64_t timeMs, const uint8_t* levels, int n)
{
    if (!begun_ || u < 0 || size_t(u) >= header_.universes.size() || n < 0 ||
        n > header_.universes[size_t(u)].slots || (n > 0 && !levels))
        return {ShowError::BadArgument, 0, "no such universe or slots"};
    // Must come before the delta is worked out: keyframes due now carry the old look and move
    // lastMs_ forward.
    Tick(timeMs);
    uint8_t now[kMaxSlots];
    uint8_t* look = &looks_[size_t(u) * kMaxSlots];
    // Starting from the held look lets a short update leave the slots past n as they were.
    std::memcpy(now, look, kMaxSlots);
    if (n > 0)
        std::memcpy(now, levels, size_t(n));
    const int64_t at = timeMs < lastMs_ ? lastMs_ : timeMs > kMaxTimeMs ? kMaxTimeMs : timeMs;
    body_.clear();
    PutVarint(body_, uint64_t(at - lastMs_));
    PutVarint(body_, uint64_t(u));
    // Nothing differs, so the body is dropped. lastMs_ stays put, and the next delta still counts
    // from the last record written.
    if (PutRuns(body_, now, look, header_.universes[size_t(u)].slots) == 0)
        return {};
    Record(kTagChange, body_, false);
    // The held look follows what was recorded, so the next comparison starts from the same levels
    // a reader has at this point.
    std::memcpy(look, now, kMaxSlots);
    lastMs_ = at;
    ++changes_;
    return {};
}

void ShowEncoder::End(int64_t endMs)
{
    if (!begun_)
        return;
    endMs = endMs < lastMs_ ? lastMs_ : endMs > kMaxTimeMs ? kMaxTimeMs : endMs;
    body_.clear();
    PutVarint(body_, uint64_t(endMs));
    Record(kTagEnd, body_, false);
    lastMs_ = endMs;
}

}  // namespace show
}  // namespace enttec
