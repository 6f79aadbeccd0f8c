/*
 * Reads a show back as a series of changes, from a file or from bytes in memory. Opening checks
 * the header; Next then parses one record at a time at offset_, applies it to the held looks and
 * reports it. When a record is damaged, Resync searches for a later keyframe, notes the stretch
 * skipped and lets reading go on from there. A failed read is kept in result_ and makes Next
 * return Failed until another open succeeds, while Rewind returns to the first record.
 */
#include <enttec/show/show_file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "show_wire.h"

namespace enttec {
namespace show {

namespace {

// A header's preamble: magic, major, minor and the length's varint.
constexpr size_t kPreamble = sizeof kMagic + 2;
// The read window: a header whole, or many records.
constexpr size_t kWindow = 2 * kMaxHeaderBody;
// A record's frame around its body: tag, length varint, CRC.
constexpr size_t kFrameMax = 1 + kMaxVarintBytes + 4;
// Damaged stretches listed one by one; more are counted in the last.
constexpr size_t kMaxDamages = 1000;

ShowResult Damaged(const std::string& why)
{
    return {ShowError::DamagedHeader, 0, "damaged header: " + why};
}

bool GetText(const uint8_t* p, size_t n, size_t* at, std::string* out)
{
    uint64_t len = 0;
    // The length is compared with the bytes left, not added to the offset, so a huge value cannot
    // wrap around.
    if (!GetVarint(p, n, at, &len) || len > uint64_t(kMaxNameBytes) || len > n - *at)
        return false;
    out->assign(reinterpret_cast<const char*>(p + *at), size_t(len));
    *at += size_t(len);
    return std::none_of(out->begin(), out->end(),
                        [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; });
}

bool GetUniverse(const uint8_t* p, size_t n, size_t* at, ShowUniverse* u)
{
    uint64_t number = 0, slots = 0;
    // The kind is checked as a raw byte before it is cast, so the enum does not take a value it
    // has no name for.
    if (*at >= n || p[*at] > uint8_t(SourceKind::ArtNet))
        return false;
    u->kind = SourceKind(p[(*at)++]);
    if (!GetVarint(p, n, at, &number) || !GetVarint(p, n, at, &slots) || number > 65535 || slots < 1 ||
        slots > uint64_t(kMaxSlots))
        return false;
    u->number = int(number);
    u->slots = int(slots);
    return GetText(p, n, at, &u->name) && GetText(p, n, at, &u->source);
}

}  // namespace

ShowReader::ShowReader() = default;

ShowReader::~ShowReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

ShowResult ShowReader::Open(const std::string& path)
{
    if (fd_ >= 0)
        ::close(fd_);
    inMemory_ = false;
    bytes_.clear();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        // The failure stays in result_, so a later Next returns Failed instead of reading.
        result_ = {ShowError::OpenFailed, errno, path + ": " + std::strerror(errno)};
        return result_;
    }
    if (!S_ISREG(st.st_mode)) {
        result_ = {ShowError::OpenFailed, EINVAL, path + ": not a regular file"};
        return result_;
    }
    size_ = uint64_t(st.st_size);
    window_.resize(kWindow);
    return ReadHeader();
}

ShowResult ShowReader::OpenBytes(std::vector<uint8_t> bytes)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    inMemory_ = true;
    bytes_ = std::move(bytes);
    size_ = bytes_.size();
    return ReadHeader();
}

// Returns a pointer to the bytes at an offset and sets got to how many of the n are there, fewer
// near the end of the file or after a failed read. For files the pointer is into a shared buffer
// that the next call may refill, so don't keep it across calls.
const uint8_t* ShowReader::Window(uint64_t at, size_t n, size_t* got)
{
    n = std::min<uint64_t>(n, at < size_ ? size_ - at : 0);
    *got = n;
    if (inMemory_)
        return bytes_.data() + std::min<uint64_t>(at, size_);
    // Served from the bytes already loaded, so that small records don't each cost a read.
    if (at >= windowAt_ && at + n <= windowAt_ + windowLen_)
        return window_.data() + (at - windowAt_);
    windowAt_ = at;
    windowLen_ = 0;
    while (windowLen_ < kWindow && at + windowLen_ < size_) {
        const ssize_t r =
            ::pread(fd_, window_.data() + windowLen_, kWindow - windowLen_, off_t(at + windowLen_));
        if (r < 0 && errno == EINTR)
            continue;
        // A return of 0 before size_ means the file has shrunk since it was opened; it is reported
        // as an I/O error.
        if (r <= 0) {
            result_ = {ShowError::ReadFailed, r < 0 ? errno : EIO,
                       std::string("read failed: ") + std::strerror(r < 0 ? errno : EIO)};
            break;
        }
        windowLen_ += size_t(r);
    }
    *got = std::min(n, windowLen_);
    return window_.data();
}

ShowResult ShowReader::ReadHeader()
{
    header_ = ShowHeader();
    damages_.clear();
    // Forgets the bytes loaded from a previously opened file.
    windowLen_ = 0;
    result_ = {};
    size_t got = 0;
    // Asks for enough to hold the longest length varint. Fewer bytes are no error yet, as a short
    // file may still be told apart by its magic.
    const uint8_t* p = Window(0, kPreamble + kMaxVarintBytes, &got);
    if (!result_.Ok())
        return result_;
    if (got < sizeof kMagic || std::memcmp(p, kMagic, sizeof kMagic) != 0)
        return result_ = {ShowError::NotAShow, 0, "not a show file (no show magic)"};
    if (got < kPreamble)
        return result_ = Damaged("the file ends inside it");
    header_.major = p[8];
    header_.minor = p[9];
    // Tested before the length and CRC, so a newer format is reported as such and not as damage.
    if (header_.major > kShowMajor)
        return result_ = {ShowError::NewerMajor, 0,
                          "the file is show format " + std::to_string(header_.major) + "." +
                              std::to_string(header_.minor) + "; this reader reads " +
                              std::to_string(kShowMajor) + ".x"};
    if (header_.major < 1)
        return result_ = Damaged("version 0." + std::to_string(header_.minor));
    size_t at = kPreamble;
    uint64_t len = 0;
    if (!GetVarint(p, got, &at, &len))
        return result_ = Damaged("the file ends inside it");
    if (len > uint64_t(kMaxHeaderBody))
        return result_ = Damaged("a length of " + std::to_string(len) + " bytes");
    // With a one-byte length of 40, at is 11 and total is 55, the CRC taking bytes 51 to 54.
    const size_t total = at + size_t(len) + 4;
    p = Window(0, total, &got);
    if (!result_.Ok())
        return result_;
    if (got < total)
        return result_ = Damaged("the file ends inside it");
    if (Crc32(p, total - 4) != GetU32(p + total - 4))
        return result_ = Damaged("its CRC does not match");
    // Fields are read up to the end of the body, short of the CRC. Bytes left over after the last
    // universe are ignored.
    const size_t end = at + size_t(len);
    uint64_t start = 0, count = 0;
    if (!GetVarint(p, end, &at, &start) || !GetVarint(p, end, &at, &count) ||
        start > uint64_t(INT64_MAX) || count < 1 || count > uint64_t(kMaxUniverses))
        return result_ = Damaged("a start time or universe count out of range");
    header_.startUnixMs = int64_t(start);
    header_.universes.resize(size_t(count));
    for (ShowUniverse& u : header_.universes) {
        if (!GetUniverse(p, end, &at, &u))
            return result_ = Damaged("a universe out of range");
    }
    // The first record follows the CRC directly. Rewind needs this offset and the looks sized, so
    // it comes last.
    firstRecord_ = total;
    looks_.assign(header_.universes.size() * kMaxSlots, 0);
    Rewind();
    return result_;
}

void ShowReader::Rewind()
{
    // Clears what playing through the records built up, but not result_: a read error outlasts a
    // rewind.
    std::fill(looks_.begin(), looks_.end(), 0);
    damages_.clear();
    offset_ = firstRecord_;
    cutAt_ = firstRecord_;
    timeMs_ = 0;
    endMs_ = -1;
}

ShowReader::Parse ShowReader::ApplyBody(uint8_t tag, const uint8_t* b, size_t n, ShowChange* out,
                                        std::string* why)
{
    // Applies one record body whose CRC has matched. A refused body sets why and leaves the looks
    // and the time untouched, so the state still matches the last good record.
    size_t at = 0;
    uint64_t t = 0, u = 0;
    // Bounding t first keeps the addition below from overflowing.
    if (!GetVarint(b, n, &at, &t) || t > uint64_t(kMaxTimeMs)) {
        *why = "a time out of range";
        return Parse::Bad;
    }
    // A change holds the time since the previous record, other tags an absolute one. After 1000, a
    // change holding 40 falls at 1040, and a keyframe for that moment holds 1040 itself.
    const int64_t time = tag == kTagChange ? timeMs_ + int64_t(t) : int64_t(t);
    if (time < timeMs_ || time > kMaxTimeMs) {
        *why = "a time that goes back";
        return Parse::Bad;
    }
    if (tag == kTagEnd) {
        endMs_ = time;
        timeMs_ = time;
        return Parse::Ok;
    }
    if (!GetVarint(b, n, &at, &u) || u >= header_.universes.size()) {
        *why = "a universe the header does not hold";
        return Parse::Bad;
    }
    // The runs are applied to a copy, since they may prove invalid halfway through. A keyframe
    // starts from darkness, a change from the held look.
    uint8_t look[kMaxSlots];
    uint8_t* held = &looks_[size_t(u) * kMaxSlots];
    if (tag == kTagKeyframe)
        std::memset(look, 0, sizeof look);
    else
        std::memcpy(look, held, sizeof look);
    int changed = 0;
    if (!ApplyRuns(b, n, at, look, header_.universes[size_t(u)].slots, &changed)) {
        *why = "slots out of range";
        return Parse::Bad;
    }
    // For a keyframe, changed becomes the number of slots that differ from the held look, so one
    // that repeats the look counts 0.
    if (tag == kTagKeyframe && std::memcmp(look, held, sizeof look) == 0) {
        changed = 0;
    } else if (tag == kTagKeyframe) {
        changed = 0;
        for (int i = 0; i < kMaxSlots; ++i)
            changed += look[i] != held[i] ? 1 : 0;
    }
    // The levels handed out point into looks_, so they hold until a later record for this universe
    // or a rewind changes them.
    std::memcpy(held, look, sizeof look);
    timeMs_ = time;
    *out = {time, int(u), tag == kTagKeyframe, changed, held};
    return Parse::Ok;
}

ShowReader::Parse ShowReader::ParseRecord(ShowChange* out, uint64_t* size, std::string* why)
{
    // Parses the record at offset_ without moving it; the caller adds size. Short means the bytes
    // ran out before the record did, Bad that they cannot be a valid record.
    size_t got = 0;
    // Asks for the largest record possible, so getting less than a record needs means the file
    // ends there or a read failed.
    const uint8_t* p = Window(offset_, sizeof kSync + kFrameMax + kMaxRecordBody, &got);
    if (got == 0)
        return Parse::Short;
    size_t at = 0;
    const bool sync = got >= sizeof kSync && std::memcmp(p, kSync, sizeof kSync) == 0;
    if (sync)
        at = sizeof kSync;
    else if (got < sizeof kSync && std::memcmp(p, kSync, got) == 0)
        return Parse::Short;
    // The bytes end inside or right after a sync, which is a cut record and not an unknown one.
    if (at >= got)
        return Parse::Short;
    const uint8_t tag = p[at];
    const bool optional = tag >= kTagOptionalFirst && tag <= kTagOptionalLast;
    // Sync bytes must stand before a keyframe and before nothing else. Unknown tags pass if they
    // lie in the optional range.
    if (sync != (tag == kTagKeyframe) ||
        (!optional && tag != kTagChange && tag != kTagKeyframe && tag != kTagEnd)) {
        *why = "an unknown record";
        return Parse::Bad;
    }
    const size_t tagAt = at++;
    uint64_t len = 0;
    if (!GetVarint(p, got, &at, &len))
        return at >= got ? Parse::Short : Parse::Bad;
    if (len > uint64_t(kMaxRecordBody)) {
        *why = "a record length of " + std::to_string(len);
        return Parse::Bad;
    }
    if (at + size_t(len) + 4 > got)
        return Parse::Short;
    const size_t bodyAt = at;
    at += size_t(len);
    // Checked before the body is looked at, so damaged bytes don't reach the looks.
    if (Crc32(p + tagAt, at - tagAt) != GetU32(p + at)) {
        *why = "a record's CRC does not match";
        return Parse::Bad;
    }
    *size = at + 4;
    // Optional records are skipped, not interpreted: null levels tell Next to move on.
    if (optional) {
        out->levels = nullptr;
        return Parse::Ok;
    }
    return ApplyBody(tag, p + bodyAt, size_t(len), out, why);
}

bool ShowReader::Resync(const std::string& why, ShowChange* out, uint64_t* size)
{
    // Looks for the next keyframe that parses in full. A change won't do, as its time and levels
    // build on records that were lost. On success offset_ is at that keyframe, already applied,
    // and size is its length; on failure offset_ is back at the damage.
    const uint64_t damagedAt = offset_;
    const int64_t damagedMs = timeMs_;
    // One byte on, or a damaged keyframe would be found again at its own sync.
    uint64_t q = offset_ + 1;
    bool found = false;
    while (!found && q + sizeof kSync <= size_ && result_.Ok()) {
        size_t got = 0;
        // Half a window is requested though a whole one is loaded, so hits a little further on can
        // often be tried without reading again.
        const uint8_t* p = Window(q, kWindow / 2, &got);
        const void* hit = got ? std::memchr(p, kSync[0], got) : nullptr;
        if (!hit) {
            q += got ? got : 1;
            continue;
        }
        q += uint64_t(static_cast<const uint8_t*>(hit) - p);
        // ParseRecord reads at offset_, so it has to follow the search.
        offset_ = q;
        std::string ignored;
        // Sync bytes may turn up inside other data; the tag, CRC and time checks of a full parse
        // weed out such false hits.
        found = ParseRecord(out, size, &ignored) == Parse::Ok && out->levels && out->keyframe;
        if (!found)
            ++q;
    }
    if (!found)
        offset_ = damagedAt;
    // Once the list is full its last entry is stretched to cover later damage, which bounds the
    // memory a badly damaged file can take.
    if (damages_.size() < kMaxDamages)
        damages_.push_back({damagedAt, found ? q : size_, damagedMs, why});
    else
        damages_.back().resumedAt = found ? q : size_;
    return found;
}

ReadStatus ShowReader::Next(ShowChange* out)
{
    for (;;) {
        // Steps over optional records and damage until there is a change to report. After the end
        // record it goes on returning End until a rewind.
        if (!result_.Ok())
            return ReadStatus::Failed;
        if (endMs_ >= 0)
            return ReadStatus::End;
        ShowChange change;
        uint64_t size = 0;
        std::string why;
        Parse parse = ParseRecord(&change, &size, &why);
        // Tested before parse, because a failed read also yields too few bytes and would pass for
        // a cut file.
        if (!result_.Ok())
            return ReadStatus::Failed;
        // The records stop cleanly but with no end record, as when a recording was broken off: a
        // cut without damage.
        if (parse == Parse::Short && offset_ >= size_) {
            cutAt_ = offset_;
            return ReadStatus::Cut;
        }
        // Short is tried too: a damaged length can reach past the end of the file though good
        // records follow.
        if (parse != Parse::Ok &&
            !Resync(parse == Parse::Short ? "a record cut short" : why, &change, &size)) {
            cutAt_ = offset_;
            // A record cut by the end of the file is a cut, not damage.
            if (parse == Parse::Short)
                damages_.pop_back();
            return result_.Ok() ? ReadStatus::Cut : ReadStatus::Failed;
        }
        offset_ += size;
        cutAt_ = offset_;
        // Tested before the levels, since an end record brings none and would be passed over like
        // an optional one.
        if (endMs_ >= 0)
            return ReadStatus::End;
        if (change.levels) {
            *out = change;
            return ReadStatus::Change;
        }
    }
}

}  // namespace show
}  // namespace enttec
